import { useState } from 'react'
import { Link } from 'react-router'
import type { CaseDetails, SameRow } from '../../api/types'
import { formatDate, formatTime } from '../../lib/format'
import { casePath } from '../../lib/paths'
import type { CaseActions } from './actions'
import { checkedLine, hasDoubts, hasWarnings, pairFirst, rowName, warningLines } from './rules'

function RowLink({ row }: { row: SameRow }) {
  return <Link to={casePath(row.key)}>{rowName(row)}</Link>
}

function when(ms: number | undefined): string {
  return ms ? formatDate(ms) + ', ' + formatTime(ms) : ''
}

/** What the program isn't sure of about the case, and the user's answers to it. */
export function Doubts({ c, act }: { c: CaseDetails; act: CaseActions }) {
  const [unfolded, setUnfolded] = useState(false)
  if (!hasDoubts(c)) return null
  const maybe = c.maybeSame ?? []
  const warnings = hasWarnings(c)
  const folded = !!c.checked && !unfolded
  const busy = (entry: string) => act.reviewing === entry
  return (
    <section className={'case-panel case-doubts' + (c.checked && maybe.length === 0 ? ' checked' : '')} aria-labelledby="case-doubts-head">
      <h2 id="case-doubts-head">What it isn’t sure of</h2>
      {c.checked && (
        <p className="case-checked">
          {checkedLine(c)}
          <button type="button" className="case-link" aria-expanded={!folded} onClick={() => setUnfolded((u) => !u)}>
            {folded ? 'Show' : 'Hide'}
          </button>
          {' · '}
          <button type="button" className="case-link" disabled={busy('ack')} onClick={() => act.review('ack', { key: 'ack:' + c.key, undo: true }, 'Back under Checks.')}>
            Undo
          </button>
        </p>
      )}
      <ul className="case-doubt-list">
        {maybe.map((r) => {
          const first = pairFirst(r.pair)
          return (
            <li key={'m' + r.pair}>
              <p>
                This may be the same complaint as <RowLink row={r} />
                {r.problem ? ' (“' + r.problem + '”)' : ''}, posted {when(r.reported)}: the same barcode, from the same person or expert, within a week. Until you say,
                they count as two.
              </p>
              <div className="case-doubt-buttons">
                <button
                  type="button"
                  className="button"
                  disabled={busy(r.pair)}
                  onClick={() => act.review(r.pair, { key: r.pair, decision: 'same' }, 'Joined into one complaint.', first !== c.key ? casePath(first) : undefined)}
                >
                  It’s one complaint
                </button>
                <button type="button" className="button" disabled={busy(r.pair)} onClick={() => act.review(r.pair, { key: r.pair, decision: 'different' }, 'Kept as two complaints.')}>
                  They’re two complaints
                </button>
              </div>
            </li>
          )
        })}
        {(c.joined ?? []).map((r) => (
          <li key={'j' + r.pair}>
            {r.clash ? (
              <>
                <p>
                  You also joined <RowLink row={r} /> into this complaint, but it’s joined into another one already, so it stays there. Undo one of the two.
                </p>
                <button type="button" className="button" disabled={busy(r.pair)} onClick={() => act.review(r.pair, { key: r.pair, undo: true }, 'Taken back.')}>
                  Undo this one
                </button>
              </>
            ) : r.auto ? (
              <>
                <p>
                  A post of this fridge without an SR ({r.reported ? when(r.reported) : 'earlier'}) was taken as this complaint: same barcode, same person, same fault, within a
                  week.
                </p>
                <button
                  type="button"
                  className="button"
                  disabled={busy(r.pair)}
                  onClick={() => act.review(r.pair, { key: r.pair, decision: 'different' }, 'Separated: it’s a case of its own.')}
                >
                  It’s another complaint
                </button>
              </>
            ) : (
              <>
                <p>You joined {rowName(r)} into this complaint, so its posts count here.</p>
                <button
                  type="button"
                  className="button"
                  disabled={busy(r.pair)}
                  onClick={() => act.review(r.pair, { key: r.pair, undo: true }, 'Separated again: they’re two cases.')}
                >
                  Separate them again
                </button>
              </>
            )}
          </li>
        ))}
        {(c.different ?? []).map((r) => (
          <li key={'d' + r.pair}>
            <p>
              You said <RowLink row={r} /> is another complaint, so they count as two.
            </p>
            <button
              type="button"
              className="button"
              disabled={busy(r.pair)}
              onClick={() => act.review(r.pair, { key: r.pair, undo: true }, 'Taken back: they’re flagged as maybe the same again.')}
            >
              Undo
            </button>
          </li>
        ))}
        {!folded && warningLines(c).map((line, i) => <li key={'w' + i}>{line}</li>)}
      </ul>
      {warnings && !c.checked && (
        <p className="case-ack">
          <button
            type="button"
            className="button"
            disabled={busy('ack')}
            onClick={() => act.review('ack', { key: 'ack:' + c.key, sig: c.checkSig }, 'Checked. It’s off the Checks list until something new comes up.')}
          >
            I’ve checked these
          </button>{' '}
          <span className="faint">Takes it off Checks; anything new brings it back.</span>
        </p>
      )}
    </section>
  )
}
