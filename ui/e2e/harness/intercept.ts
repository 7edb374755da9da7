// Answers a page's requests to the named routes in place of the program's, for
// the answers a seeded archive can't make the program give (a refused write, a
// failure): every POST body and answered GET is kept for the test to check; the
// rest reach the program.
import type { Page, Request } from '@playwright/test'
import type { Requests } from './requests'

/** Every POST body to the routes, and every GET of them by path and query, in the order sent. */
export type InterceptedRoutes = Requests

/**
 * Answers the given routes (path → handler) on the page. A handler gets the
 * request and returns the JSON answer, a [status, body] pair for a refusal, or
 * undefined to let the request reach the program.
 */
export async function intercept(page: Page, routes: Record<string, (req: Request) => unknown>): Promise<InterceptedRoutes> {
  const log: InterceptedRoutes = { posts: [], gets: [] }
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
