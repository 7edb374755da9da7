// Recorded answers of the complaint routes, served to a page in place of the
// program's own where a test needs a state that a seeded archive reaches only
// with much more data than the test is about (fourteen kinds of check at once,
// a hundred files around one form, an answer that fails). cases-live.test.ts
// holds each recording against the live server's answer, so they keep its
// shape, and runs the screens themselves on a seeded archive. Only the routes
// named here are answered; every other request reaches the program. Each
// request is kept, with its POST body, for the test to check.
import fs from 'node:fs'
import path from 'node:path'
import type { Page, Request } from '@playwright/test'

const dir = path.resolve(import.meta.dirname, '../fixtures/cases')

/** A recorded answer, read afresh so that a test may change its copy. */
export function recorded<T>(name: string): T {
  return JSON.parse(fs.readFileSync(path.join(dir, name + '.json'), 'utf8')) as T
}

export interface Seen {
  method: string
  path: string
  query: URLSearchParams
  body: unknown
}

export type Answer = unknown | { status: number; body: unknown }
type Answerer = (req: Seen) => Answer

/** The routes a page's recorded answers stand in for. */
export class RecordedRoutes {
  readonly seen: Seen[] = []
  private answers = new Map<string, Answerer>()

  constructor(private readonly page: Page) {}

  /** Answers GET and POST of a path (no query) with a value, or a function of the request. */
  async serve(routePath: string, answer: Answer | Answerer): Promise<void> {
    const fresh = !this.answers.has(routePath)
    this.answers.set(routePath, typeof answer === 'function' ? (answer as Answerer) : () => answer)
    if (!fresh) return
    const pattern = new RegExp('^[^?]*//[^/]+' + routePath.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&') + '(\\?.*)?$')
    await this.page.route(pattern, async (route) => {
      const seen = seenOf(route.request())
      this.seen.push(seen)
      const out = this.answers.get(routePath)!(seen)
      const isStatus = !!out && typeof out === 'object' && 'status' in out && 'body' in out && Object.keys(out).length === 2
      await route.fulfill({
        status: isStatus ? (out as { status: number }).status : 200,
        contentType: 'application/json',
        body: JSON.stringify(isStatus ? (out as { body: unknown }).body : out),
      })
    })
  }

  /** The requests of one path, GET or POST. */
  of(routePath: string, method?: string): Seen[] {
    return this.seen.filter((s) => s.path === routePath && (!method || s.method === method))
  }
}

function seenOf(req: Request): Seen {
  const url = new URL(req.url())
  let body: unknown = undefined
  const text = req.postData()
  if (text) {
    try {
      body = JSON.parse(text)
    } catch {
      body = text
    }
  }
  return { method: req.method(), path: url.pathname, query: url.searchParams, body }
}

/** The keys and value types of an answer: lists by their first entry, objects by their sorted keys. */
export function shapeOf(v: unknown): unknown {
  if (v === null) return 'null'
  if (Array.isArray(v)) return v.length === 0 ? [] : [shapeOf(v[0])]
  if (typeof v === 'object') {
    const o = v as Record<string, unknown>
    return Object.fromEntries(Object.keys(o).sort().map((k) => [k, shapeOf(o[k])]))
  }
  return typeof v
}
