import { Link } from 'react-router'
import { thumbAt } from '../../api/media'
import type { ApiMsg } from '../../api/types'
import { Avatar, CodeChip, MessageText } from '../../components'
import { formatShortDate, messageTime } from '../../lib/format'
import { resultExcerpt, resultLink, resultStandIn } from './rules'

/**
 * One found message. The whole row opens it in its chat with the words
 * highlighted: the row's link stretches over the row, and links inside it
 * (code chips, mentions) sit above and keep their own targets.
 */
export function SearchResultRow({ m, terms }: { m: ApiMsg; terms: readonly string[] }) {
  const to = resultLink(m, terms)
  const excerpt = resultExcerpt(m, terms)
  const thumb = m.media?.thumb ? thumbAt(m.media.thumb, 200) : undefined
  return (
    <article className="result-row">
      <Avatar person={m.who} size={34} />
      <div className="result-body">
        <div className="result-head">
          <Link className="result-link" to={to}>
            <bdi className="result-who">{m.who.name}</bdi>
          </Link>{' '}
          <span className="result-where">
            in <bdi>{m.chatName ?? m.chat}</bdi> · {formatShortDate(m.ts)}, {messageTime(m)}
          </span>
        </div>
        {m.quote?.text && (
          <div className="result-quote">
            replying to <bdi>{m.quote.who ?? 'someone'}</bdi>: <bdi>{m.quote.text}</bdi>
          </div>
        )}
        {excerpt !== '' ? (
          <div className="result-text" dir="auto">
            <MessageText text={excerpt} terms={terms} mentions={m.mentions} />
          </div>
        ) : (
          <div className="result-text result-faint">{resultStandIn(m)}</div>
        )}
        {m.codes && m.codes.length > 0 && (
          <div className="result-codes">
            {m.codes.map((c) => (
              <CodeChip key={c} value={c} />
            ))}
          </div>
        )}
      </div>
      {thumb && <img className="result-thumb" src={thumb} alt="" loading="lazy" decoding="async" width={56} height={56} onError={(e) => (e.currentTarget.hidden = true)} />}
    </article>
  )
}
