import { Link } from 'react-router'
import { pathTo } from '../api/client'

/** A barcode or SR number, linking to everything about it. */
export function CodeChip({ value }: { value: string }) {
  return (
    <Link className="code-chip" to={pathTo('/units', value)} title={`Everything about ${value}`} onClick={(e) => e.stopPropagation()}>
      {value}
    </Link>
  )
}
