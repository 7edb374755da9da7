// What a page asks of the program, seen as it goes out and left to reach the
// program: the GETs of the watched paths by path and query, and every POST body.
import type { Page } from '@playwright/test'

export interface Posted {
  path: string
  body: unknown
}

export interface Requests {
  /** GETs of the watched paths, as path and query, in the order sent. */
  gets: string[]
  /** POST bodies to the watched paths, in the order sent. */
  posts: Posted[]
}

export function watchRequests(page: Page, watched: string[]): Requests {
  const log: Requests = { gets: [], posts: [] }
  page.on('request', (req) => {
    const url = new URL(req.url())
    if (!watched.includes(url.pathname)) return
    if (req.method() === 'POST') log.posts.push({ path: url.pathname, body: req.postDataJSON() })
    else if (req.method() === 'GET') log.gets.push(url.pathname + url.search)
  })
  return log
}
