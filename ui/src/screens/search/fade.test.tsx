import { afterEach, expect, test, vi } from 'vitest'
import { cleanup, render, screen, waitFor } from '@testing-library/react'
import { MemoryRouter, Route, Routes } from 'react-router'
import type { ApiMsg, SearchAnswer } from '../../api/types'
import { SearchPage } from './SearchPage'

afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
})

const msg = (id: number): ApiMsg => ({ id, chat: 'c@g.us', chatName: 'Night shift', ts: 1_700_000_000_000 + id * 60_000, who: { id: 'p1', name: 'Karim', color: 1 }, kind: 'text', text: 'the fridge ' + id })

const answer: SearchAnswer = {
  total: 2,
  page: 1,
  per: 40,
  results: [msg(1), msg(2)],
  terms: ['the'],
  facets: { people: [{ id: 'p1', name: 'Karim', color: 1, n: 2 }], chats: [{ id: 'c@g.us', name: 'Night shift', n: 2 }], kinds: { text: 2 } },
  months: [],
}

test('a facet press fades the results in the press itself, before the new address is drawn', async () => {
  // Whole searches asked; each comes with a request for its page alone.
  let asked = 0
  let answerSecondPage = () => {}
  let answerSecond = () => {}
  vi.stubGlobal(
    'fetch',
    vi.fn((input: RequestInfo | URL) => {
      const address = String(input)
      const pageOnly = address.includes('part=page')
      if (!pageOnly) asked++
      const first = pageOnly ? !address.includes('people=') : asked === 1
      const whole: SearchAnswer = first ? answer : { ...answer, total: 1, results: [msg(1)] }
      const body = pageOnly ? { page: whole.page, per: whole.per, results: whole.results, terms: whole.terms } : whole
      const reply = () => new Response(JSON.stringify(body), { status: 200 })
      // The first search answers at once; the one the press starts only when told.
      if (first) return Promise.resolve(reply())
      return new Promise((resolve) => {
        if (pageOnly) answerSecondPage = () => resolve(reply())
        else answerSecond = () => resolve(reply())
      })
    }),
  )
  render(
    <MemoryRouter initialEntries={['/search?q=the']}>
      <Routes>
        <Route path="/search" element={<SearchPage />} />
      </Routes>
    </MemoryRouter>,
  )
  await screen.findAllByText(/fridge/)
  const results = screen.getByRole('region', { name: 'Results' })
  expect(results.getAttribute('aria-busy')).toBe('false')
  // A real press, outside act(): React draws the press's own update in the
  // microtasks after it (before the browser paints) and the address change, a
  // transition, in a later task, as in a browser.
  // How many searches had been asked when the fade first showed: the press's
  // own, not the new address's search, must bring it.
  const askedAtFade = new Promise<number>((resolve) => {
    const seen = new MutationObserver(() => {
      if (results.getAttribute('aria-busy') !== 'true') return
      seen.disconnect()
      resolve(asked)
    })
    seen.observe(results, { attributes: true, attributeFilter: ['aria-busy'] })
  })
  const karim = screen.getAllByRole('button', { name: /Karim/ })[0]!
  karim.dispatchEvent(new MouseEvent('click', { bubbles: true }))
  expect(await askedAtFade).toBe(1)
  expect(results.getAttribute('aria-busy')).toBe('true')
  expect(results.querySelector('.result-list')?.className).toContain('reloading')

  // The fade stays while the new search runs and goes once its page answers;
  // the title counts until the whole answer comes.
  await waitFor(() => expect(asked).toBe(2))
  expect(results.getAttribute('aria-busy')).toBe('true')
  answerSecondPage()
  await waitFor(() => expect(results.getAttribute('aria-busy')).toBe('false'))
  expect(results.querySelector('.result-list')?.className).not.toContain('reloading')
  expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Counting the messages found…')
  expect(screen.getAllByText(/fridge/)).toHaveLength(1)
  answerSecond()
  await waitFor(() => expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('1 message'))
})
