import { Fragment, type ReactNode } from 'react'

/**
 * A sentence with each of its quoted parts (between “ and ”) in <bdi>: a name
 * or words written right to left (Arabic, Hebrew) keep to themselves and
 * don't carry the sentence's numbers and marks around them into their own
 * direction. The program's own sentences and the server's quote the names and
 * words they carry.
 */
export function isolatedParts(text: string): ReactNode[] {
  const out: ReactNode[] = []
  let plain = ''
  let i = 0
  while (i < text.length) {
    const end = text[i] === '\u201c' ? text.indexOf('\u201d', i + 1) : -1
    if (end < 0) {
      plain += text[i]
      i++
      continue
    }
    out.push(plain + '\u201c', <bdi key={out.length}>{text.slice(i + 1, end)}</bdi>)
    plain = '\u201d'
    i = end + 1
  }
  if (plain) out.push(plain)
  return out
}

/** A sentence of the program's or the server's, its quoted names and words isolated. */
export function Sentence({ text }: { text: string }) {
  return (
    <>
      {isolatedParts(text).map((p, i) => (
        <Fragment key={i}>{p}</Fragment>
      ))}
    </>
  )
}
