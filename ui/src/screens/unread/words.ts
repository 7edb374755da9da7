// The words of the unread-posts list and the lost decisions.
import type { OrphanRow, UnreadPost } from '../../api/types'
import { countOf, formatDate } from '../../lib/format'

export function lostHeading(n: number): string {
  return countOf(n, 'decision') + ' of yours ' + (n === 1 ? 'is' : 'are') + ' on a complaint that can’t be found now'
}

export function orphanLabel(key: string): string {
  return key.startsWith('sr:') ? 'SR ' + key.slice(3) : 'A complaint without an SR'
}

/** What the lost decision was: the photo placed on the case, else what was chosen. */
export function orphanWhat(o: OrphanRow): string {
  if (o.photo) {
    if (!o.msg) return 'a photo or file you placed on it'
    const name = o.msg.who.name
    const space = name.indexOf(' ')
    return 'a photo or file you placed on it (' + (space < 0 ? name : name.slice(0, space)) + ', ' + formatDate(o.msg.ts) + ')'
  }
  return [o.type ? 'sorted by hand as ' + o.type : '', o.status ? 'QA status ' + o.status : '', o.note ? 'note “' + o.note + '”' : '']
    .filter((s) => s !== '')
    .join(', ')
}

export function unreadHeading(n: number): string {
  if (n === 0) return 'Every post that looks like a complaint was read'
  if (n === 1) return '1 post looks like a complaint but couldn’t be read'
  return countOf(n, 'post') + ' look like complaints but couldn’t be read'
}

export function explanation(p: Pick<UnreadPost, 'part' | 'found'>): string {
  const first = p.part
    ? 'One complaint was read from this post, but more of it looks like another complaint that couldn’t be read. '
    : p.found.length > 0
      ? 'Fields it recognised: ' + p.found.join(', ') + '. '
      : 'It recognised none of the form’s fields. '
  return first + 'A complaint needs an SR or barcode, the problem or details, and one more field.'
}

export function onName(c: { sr: string; barcode: string }): string {
  if (c.sr) return 'SR ' + c.sr
  if (c.barcode) return 'the complaint on ' + c.barcode
  return 'a complaint'
}

/** How many posts the list shows; the rest wait until these are dealt with. */
export const shownPosts = 100

export function moreLine(n: number): string {
  return n > shownPosts ? `Showing the newest ${shownPosts} of ${n}. Deal with these and the rest move up.` : ''
}
