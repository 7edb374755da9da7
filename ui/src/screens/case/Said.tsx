import { Link } from 'react-router'
import { MessageSquare } from 'lucide-react'
import { pathTo, queryString } from '../../api/client'
import type { CaseAnswer, CaseItem } from '../../api/types'
import { MediaBlock, MessageText, PersonName } from '../../components'
import { formatDate, mediaKind, messageTime, personColour } from '../../lib/format'
import type { CaseActions } from './actions'
import { MoveButton } from './CaseMedia'
import { linkWord } from './rules'

function words(m: CaseItem): string {
  return [m.caption ?? '', m.text ?? ''].filter((t) => t !== '').join('\n')
}

/** Everything said about the case: the post, replies, and later messages naming it. */
export function Said({ data, timeline, act }: { data: CaseAnswer; timeline: readonly CaseItem[]; act: CaseActions }) {
  const c = data.case
  const terms = [c.sr, c.barcode].filter((t) => t !== '')
  return (
    <section className="case-section" aria-labelledby="case-said-head">
      <h2 id="case-said-head">What was said</h2>
      <p className="case-quiet">The post, replies to it, and every later message naming its SR or barcode.</p>
      <ol className="case-said">
        {timeline.map((m) => {
          const k = mediaKind(m)
          const other = !!m.media && k !== 'photo' && k !== 'video'
          return (
            <li key={m.id} className="case-said-item" style={personColour(m.who.id === 'me' ? -1 : m.who.color)}>
              <div className="case-said-line">
                {formatDate(m.ts)}, {messageTime(m)} · <PersonName person={m.who} /> · {linkWord(m.how)}
                {m.chat !== c.chat && (
                  <>
                    {' · in '}
                    <bdi>{m.chatName ?? m.chat}</bdi>
                  </>
                )}
              </div>
              {m.how === 'post' ? (
                <details className="case-post">
                  <summary>Posted the complaint form (its fields are shown above)</summary>
                  <div className="case-said-text">{words(m)}</div>
                </details>
              ) : (
                <>
                  {other && <MediaBlock m={m} />}
                  {words(m) !== '' && (
                    <div className="case-said-text">
                      <MessageText text={words(m)} terms={terms} mentions={m.mentions} />
                    </div>
                  )}
                </>
              )}
              <div className="case-said-buttons">
                <Link className="button ghost small" to={pathTo('/chats', m.chat) + queryString({ m: m.id })}>
                  <MessageSquare aria-hidden size={16} />
                  Show in chat
                </Link>
                {other && <MoveButton item={m} byHand={!!data.byHand[String(m.id)]} act={act} />}
              </div>
            </li>
          )
        })}
      </ol>
    </section>
  )
}
