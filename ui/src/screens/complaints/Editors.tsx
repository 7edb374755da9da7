// The two editors of how posts are read and sorted: the failure types, and
// the names of the form's fields with the word lists that sorting treats
// specially. Each edits a local copy and sends the whole list at once.
import { useEffect, useState } from 'react'
import { ArrowDown, ArrowUp, Trash2 } from 'lucide-react'
import * as cases from '../../api/cases'
import type { FailureType, Rules } from '../../api/types'
import { useAction } from '../../app/action'
import { useToast } from '../../app/toasts'
import { ErrorBox, SkeletonRows } from '../../components'
import { countOf } from '../../lib/format'
import { useFetch } from '../../lib/hooks'
import { boxRows, splitList } from './rules'


/** A failure type being edited; `uid` tells panels apart while names change. */
interface EditedType {
  uid: number
  id: number
  name: string
  text: string
  deny: boolean
  /** Cases of this type now; absent for a type added or reset here. */
  n?: number
  byHand: number
}

let uids = 0

function edited(t: FailureType & { n?: number; byHand?: number }, counted: boolean): EditedType {
  return { uid: ++uids, id: t.id, name: t.name, text: t.words.join('\n'), deny: t.deny, n: counted ? t.n : undefined, byHand: counted ? (t.byHand ?? 0) : 0 }
}

/** The body of a save: every type with a name, in order; new types carry no id. */
export function typesBody(list: readonly EditedType[]): { types: Partial<FailureType>[] } {
  return {
    types: list
      .filter((t) => t.name.trim() !== '')
      .map((t) => ({ ...(t.id > 0 ? { id: t.id } : {}), name: t.name.trim(), deny: t.deny, words: splitList(t.text) })),
  }
}

function Loading({ error, retry }: { error?: string; retry: () => void }) {
  return error ? <ErrorBox error={error} retry={retry} /> : <SkeletonRows n={6} />
}

/**
 * The whole list goes in one request; on success the editor loads again and
 * the screen's figures follow, on failure the edits stay for another try.
 */
function useSave(reload: () => void, onSaved: () => void) {
  const toast = useToast()
  const { run, busy } = useAction()
  const send = (body: object, done: string) =>
    void run(async () => {
      await cases.saveFailureTypes(body)
      toast({ text: done })
      reload()
      onSaved()
    })
  return { saving: busy, send }
}

function SaveButtons({ changed, saving, undo, save, label }: { changed: boolean; saving: boolean; undo: () => void; save: () => void; label: string }) {
  return (
    <span className="editor-right">
      {changed && (
        <button type="button" className="button ghost" disabled={saving} onClick={undo}>
          Undo changes
        </button>
      )}
      <button type="button" className="button primary" disabled={!changed || saving} onClick={save}>
        {saving ? 'Saving…' : label}
      </button>
    </span>
  )
}

export function FailureTypesEditor({ onSaved }: { onSaved: () => void }) {
  const { data, error, reload } = useFetch(cases.failureTypes())
  const { saving, send } = useSave(reload, onSaved)
  const [list, setList] = useState<EditedType[]>([])
  const [changed, setChanged] = useState(false)
  const [asking, setAsking] = useState<number | null>(null)

  useEffect(() => {
    if (!data) return
    setList(data.types.map((t) => edited(t, true)))
    setChanged(false)
    setAsking(null)
  }, [data])

  if (!data) return <Loading error={error} retry={reload} />

  const change = (next: EditedType[]) => {
    setList(next)
    setChanged(true)
  }
  const update = (uid: number, patch: Partial<EditedType>) => change(list.map((t) => (t.uid === uid ? { ...t, ...patch } : t)))
  const move = (i: number, by: -1 | 1) => {
    const next = [...list]
    const [t] = next.splice(i, 1)
    next.splice(i + by, 0, t!)
    change(next)
  }
  const remove = (t: EditedType) => {
    if (t.byHand > 0 && asking !== t.uid) {
      setAsking(t.uid)
      return
    }
    setAsking(null)
    change(list.filter((x) => x.uid !== t.uid))
  }
  const save = () => send(typesBody(list), 'Failure types saved. Every case has been sorted again.')

  return (
    <div className="editor">
      <p className="editor-intro">
        Each case goes to the type with the most of its words in the <strong>problem line</strong>; when two types tie there, the details decide. The details on
        their own give “what was found”. Words that only name a part (door, body, panel…) count for less, so “door sweating” is sweating; those lists are under
        Field names &amp; words. Write one word or phrase per line, in English, Banglish or Bangla. A word matches whole words only (“ice” doesn’t match
        “service”). Cases you sorted by hand keep their type, unless you remove that type.
        {data.unsorted > 0 && ` ${countOf(data.unsorted, 'case')} match no type yet.`}
      </p>
      <ol className="type-panels">
        {list.map((t, i) => (
          <li key={t.uid} className="type-panel">
            <div className="type-top">
              <input className="type-name" aria-label="Name of this failure type" value={t.name} onChange={(e) => update(t.uid, { name: e.target.value })} />
              <span className="type-count">
                {t.n === undefined ? 'new' : countOf(t.n, 'case')}
                {t.byHand > 0 && `, ${t.byHand} by hand`}
              </span>
              <span className="type-tools">
                <button type="button" className="icon-button" aria-label="Move up" title="Move up" disabled={i === 0} onClick={() => move(i, -1)}>
                  <ArrowUp aria-hidden size={16} />
                </button>
                <button type="button" className="icon-button" aria-label="Move down" title="Move down" disabled={i === list.length - 1} onClick={() => move(i, 1)}>
                  <ArrowDown aria-hidden size={16} />
                </button>
                <button type="button" className="icon-button" aria-label={'Remove ' + t.name} title={'Remove ' + t.name} onClick={() => remove(t)}>
                  <Trash2 aria-hidden size={16} />
                </button>
              </span>
            </div>
            {asking === t.uid && (
              <div className="type-ask" role="alert">
                <p>
                  You sorted {countOf(t.byHand, 'case')} into “{t.name}” by hand. If it’s removed, they go back to being sorted by their words. Press the bin again to
                  remove it.
                </p>
                <button type="button" className="button" onClick={() => setAsking(null)}>
                  Keep it
                </button>
              </div>
            )}
            <textarea
              aria-label={'Words for ' + t.name}
              placeholder="One word or phrase per line"
              rows={boxRows(t.text, 2, 6)}
              value={t.text}
              onChange={(e) => update(t.uid, { text: e.target.value })}
            />
            <label className="type-deny">
              <input type="checkbox" checked={t.deny} onChange={(e) => update(t.uid, { deny: e.target.checked })} />
              <span>
                “No …” or “… nai” means it isn’t there{' '}
                <span className="faint">(tick for faults like noise or ice; leave unticked where something missing is the fault, like “display nai”)</span>
              </span>
            </label>
          </li>
        ))}
      </ol>
      <div className="editor-buttons">
        <button type="button" className="button" onClick={() => change([...list, { uid: ++uids, id: 0, name: 'New failure type', text: '', deny: false, byHand: 0 }])}>
          Add a failure type
        </button>
        <button
          type="button"
          className="button"
          onClick={() => {
            setAsking(null)
            change(data.defaults.map((t) => edited(t, false)))
          }}
        >
          Start again from the suggested list
        </button>
        <SaveButtons changed={changed} saving={saving} undo={reload} save={save} label="Save and sort again" />
      </div>
    </div>
  )
}

const wordPanels = [
  {
    key: 'part',
    title: 'Words that only name a part',
    label: 'Words that only name a part',
    note: 'They count for less than a fault, so “door sweating” is sweating and “panel light” is the light.',
  },
  {
    key: 'denyAfter',
    title: 'Words that say “no” after a word',
    label: 'Words that say no after a word',
    note: '“borof jome na”, “awaj nai”: the word before them doesn’t count, for failure types where that’s ticked.',
  },
  { key: 'denyBefore', title: 'Words that say “no” before a word', label: 'Words that say no before a word', note: '“no ice”, “without noise”.' },
] as const

type Texts = Record<string, string>

function textsOf(rules: Rules): Texts {
  const t: Texts = { part: rules.partWords.join('\n'), denyAfter: rules.denyAfter.join('\n'), denyBefore: rules.denyBefore.join('\n') }
  for (const f of rules.fields) t['field:' + f.key] = f.names.join('\n')
  return t
}

/** The rules to send, or the titles of the fields left without a name. */
export function rulesBody(loaded: Rules, texts: Texts): { rules: Rules } | { missing: string[] } {
  const fields = loaded.fields.map((f) => ({ ...f, names: splitList(texts['field:' + f.key] ?? '') }))
  const missing = fields.filter((f) => f.names.length === 0).map((f) => f.title)
  if (missing.length > 0) return { missing }
  return {
    rules: { fields, partWords: splitList(texts.part ?? ''), denyAfter: splitList(texts.denyAfter ?? ''), denyBefore: splitList(texts.denyBefore ?? '') },
  }
}

export function FieldNamesEditor({ onSaved }: { onSaved: () => void }) {
  const toast = useToast()
  const { data, error, reload } = useFetch(cases.failureTypes())
  const { saving, send } = useSave(reload, onSaved)
  const [texts, setTexts] = useState<Texts>({})
  const [changed, setChanged] = useState(false)

  useEffect(() => {
    if (!data) return
    setTexts(textsOf(data.rules))
    setChanged(false)
  }, [data])

  if (!data) return <Loading error={error} retry={reload} />

  const set = (key: string, value: string) => {
    setTexts({ ...texts, [key]: value })
    setChanged(true)
  }
  const save = () => {
    const body = rulesBody(data.rules, texts)
    if ('missing' in body) {
      toast({ text: `Give each field at least one name (${body.missing.join(', ')} has none).`, tone: 'bad' })
      return
    }
    send(body, 'Saved. Every post has been read again.')
  }
  const startAgain = () => {
    const defaults = textsOf(data.defaultRules)
    setTexts({ ...texts, ...defaults })
    setChanged(true)
  }

  return (
    <div className="editor">
      <section aria-labelledby="field-names-title">
        <h2 id="field-names-title">Field names</h2>
        <p className="editor-intro">
          The names each field of the complaint form is written under, in any language. A line like “৩. এসআর: ২২০৯…” or “3. SR No :- 2209…” is read when its
          name is on the list; numbering, brackets and punctuation don’t matter. A post that looks like a form but uses names that aren’t here is kept aside under
          Checks, never dropped.
        </p>
        <div className="field-grid">
          {data.rules.fields.map((f) => {
            const text = texts['field:' + f.key] ?? ''
            return (
              <label key={f.key} className="field-panel">
                <strong>{f.title}</strong>
                <textarea aria-label={'Names for ' + f.title} placeholder="One per line" rows={boxRows(text, 3, 9, 1)} value={text} onChange={(e) => set('field:' + f.key, e.target.value)} />
              </label>
            )
          })}
        </div>
      </section>
      <section aria-labelledby="special-words-title">
        <h2 id="special-words-title">Words that sorting treats specially</h2>
        <div className="field-grid words">
          {wordPanels.map((p) => (
            <div key={p.key} className="field-panel">
              <strong>{p.title}</strong>
              <p className="faint">{p.note}</p>
              <textarea aria-label={p.label} placeholder="One per line" rows={4} value={texts[p.key] ?? ''} onChange={(e) => set(p.key, e.target.value)} />
            </div>
          ))}
        </div>
      </section>
      <div className="editor-buttons">
        <button type="button" className="button" onClick={startAgain}>
          Start again from the suggested names and words
        </button>
        <SaveButtons changed={changed} saving={saving} undo={reload} save={save} label="Save and read again" />
      </div>
    </div>
  )
}
