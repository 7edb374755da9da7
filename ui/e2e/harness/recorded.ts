// Recorded answers of the program's complaint routes, from fixtures/cases/: a
// page's requests to the routes named are answered from them and every POST
// body is kept for the test to check; the rest reach the program. The case page
// and the unread list use them for states a small seeded archive doesn't hold
// (a case with every kind of doubt at once, decisions left on cases that are
// gone); cases-live.test.ts holds each recording against the live answer's
// shape. Photos in a recording name seeded files as "@sha:<file>", so the tiles
// show real pictures from the archive.
import type { Page, Request } from '@playwright/test'
import fs from 'node:fs'
import path from 'node:path'
import type { Seed } from './seed'

const dir = path.resolve(import.meta.dirname, '../fixtures/cases')

/** A recorded answer with the seeded files' hashes filled in. */
export function recorded<T = Record<string, unknown>>(name: string, seed: Seed): T {
  const text = fs.readFileSync(path.join(dir, name), 'utf8')
  return JSON.parse(text.replace(/@sha:(\w+)/g, (_, k: string) => (seed.sha as Record<string, string>)[k] ?? '')) as T
}

export interface Posted {
  path: string
  body: unknown
}

export interface RecordedRoutes {
  /** Every POST body, in the order sent. */
  posts: Posted[]
  /** GETs answered, by path and query. */
  gets: string[]
}

/**
 * Answers the given routes (path → handler) on the page. A handler gets the
 * request and returns the JSON answer, a [status, body] pair for a refusal, or
 * undefined to let the request reach the program.
 */
export async function serveRecorded(page: Page, routes: Record<string, (req: Request) => unknown>): Promise<RecordedRoutes> {
  const log: RecordedRoutes = { posts: [], gets: [] }
  await page.route(
    (url) => Object.hasOwn(routes, url.pathname),
    async (route) => {
      const req = route.request()
      const url = new URL(req.url())
      if (req.method() === 'POST') log.posts.push({ path: url.pathname, body: req.postDataJSON() })
      else log.gets.push(url.pathname + url.search)
      const answer = routes[url.pathname]!(req)
      if (answer === undefined) {
        await route.continue()
      } else if (Array.isArray(answer) && answer.length === 2 && typeof answer[0] === 'number') {
        await route.fulfill({ status: answer[0], json: answer[1] })
      } else {
        await route.fulfill({ json: answer })
      }
    },
  )
  return log
}
