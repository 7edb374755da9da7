import { Link } from 'react-router'
import { unsortedType, type CaseRow } from '../../api/types'
import { formatDate } from '../../lib/format'
import { casePath } from '../../lib/paths'

/** A compact list of other cases, each linking to its page. */
export function CaseLines({ rows }: { rows: readonly CaseRow[] }) {
  return (
    <ul className="case-lines">
      {rows.map((r) => (
        <li key={r.key}>
          <Link to={casePath(r.key)}>
            <span className="case-line-when">
              {formatDate(r.reported)} · {r.sr ? 'SR ' + r.sr : 'no SR'}
            </span>
            <span className="case-line-what">{r.problem || 'No problem line'}</span>
            <span className={'case-type-chip small' + (r.type === unsortedType ? ' unsorted' : '')}>{r.type}</span>
          </Link>
        </li>
      ))}
    </ul>
  )
}
