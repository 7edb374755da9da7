import { expect, test } from 'vitest'
import type { Rules } from '../../api/types'
import { rulesBody, typesBody } from './Editors'

test('the saved types: blank names dropped, names trimmed, words split, no id for new ones', () => {
  const body = typesBody([
    { uid: 1, id: 4, name: ' Noise ', text: 'awaj, sound\n\nnoise', deny: true, n: 3, byHand: 0 },
    { uid: 2, id: 5, name: '   ', text: 'x', deny: false, n: 1, byHand: 0 },
    { uid: 3, id: 0, name: 'Smell', text: '', deny: false, byHand: 0 },
  ])
  expect(body).toEqual({
    types: [
      { id: 4, name: 'Noise', deny: true, words: ['awaj', 'sound', 'noise'] },
      { name: 'Smell', deny: false, words: [] },
    ],
  })
})

const rules: Rules = {
  fields: [
    { key: 'sr', title: 'SR', names: ['SR'] },
    { key: 'csm', title: 'CSM', names: ['CSM'] },
    { key: 'model', title: 'Model', names: ['Model'] },
  ],
  partWords: [],
  denyAfter: [],
  denyBefore: [],
}

test('the rules are refused while any field has no name, naming every such field', () => {
  expect(rulesBody(rules, { 'field:sr': ' , ', 'field:csm': 'CSM', 'field:model': '' })).toEqual({ missing: ['SR', 'Model'] })
})

test('the saved rules keep the fields in order and split every box', () => {
  const body = rulesBody(rules, { 'field:sr': 'SR No, এসআর', 'field:csm': 'CSM', 'field:model': 'Model', part: 'door\nbody', denyAfter: 'na, nai', denyBefore: '' })
  expect(body).toEqual({
    rules: {
      fields: [
        { key: 'sr', title: 'SR', names: ['SR No', 'এসআর'] },
        { key: 'csm', title: 'CSM', names: ['CSM'] },
        { key: 'model', title: 'Model', names: ['Model'] },
      ],
      partWords: ['door', 'body'],
      denyAfter: ['na', 'nai'],
      denyBefore: [],
    },
  })
})
