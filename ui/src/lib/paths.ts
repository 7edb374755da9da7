// Addresses of the page's own screens that more than one screen links to.

/** A complaint case's page. */
export function casePath(key: string): string {
  return '/complaints/case/' + encodeURIComponent(key)
}
