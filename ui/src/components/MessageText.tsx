import { Fragment, type ReactNode } from 'react'
import { Link } from 'react-router'
import { pathTo } from '../api/client'
import type { ApiPerson } from '../api/types'
import { highlightParts, personColour } from '../lib/format'

export interface TextPiece {
  text: string
  hit?: boolean
  mention?: { number: string; person: ApiPerson }
}

const mentionPattern = /@(\d{6,20})(?!\d)/g

/** The text cut into plain pieces, search hits and known mentions, in order. */
export function messagePieces(text: string, terms: readonly string[] = [], mentions?: Record<string, ApiPerson>): TextPiece[] {
  const out: TextPiece[] = []
  const plain = (s: string) => {
    for (const p of highlightParts(s, terms)) out.push(p.hit ? { text: p.text, hit: true } : { text: p.text })
  }
  let at = 0
  if (mentions) {
    for (const m of text.matchAll(mentionPattern)) {
      const person = mentions[m[1]!]
      if (!person) continue
      if (m.index > at) plain(text.slice(at, m.index))
      out.push({ text: '@' + person.name, mention: { number: m[1]!, person } })
      at = m.index + m[0].length
    }
  }
  if (at < text.length) plain(text.slice(at))
  return out
}

function mentionTitle(number: string, p: ApiPerson): string {
  const digits = p.name.replace(/\D/g, '')
  return digits === number || p.name === '' ? `Tagged: ${number}` : `Tagged: ${p.name}, ${number}`
}

/** A message's words: search terms marked, known @-numbers shown as names. React text only. */
export function MessageText({ text, terms = [], mentions }: { text: string; terms?: readonly string[]; mentions?: Record<string, ApiPerson> }) {
  const pieces = messagePieces(text, terms, mentions)
  return (
    <span className="message-text">
      {pieces.map((p, i): ReactNode => {
        if (p.mention) {
          const { person, number } = p.mention
          const style = personColour(person.id === 'me' ? -1 : person.color)
          const title = mentionTitle(number, person)
          if (person.id && person.id !== 'me')
            return (
              <Link key={i} className="mention" style={style} title={title} to={pathTo('/people', person.id)} onClick={(e) => e.stopPropagation()}>
                {p.text}
              </Link>
            )
          return (
            <span key={i} className="mention" style={style} title={title}>
              {p.text}
            </span>
          )
        }
        if (p.hit)
          return (
            <mark key={i} className="hit">
              {p.text}
            </mark>
          )
        return <Fragment key={i}>{p.text}</Fragment>
      })}
    </span>
  )
}
