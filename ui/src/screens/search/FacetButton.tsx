import { Check } from 'lucide-react'
import { Avatar, type AvatarPerson } from '../../components'
import { formatNumber } from '../../lib/format'

/** A choice that narrows the search: a tick box, an optional avatar, the label and its count. */
export function FacetButton({
  label,
  count,
  chosen,
  person,
  onToggle,
}: {
  label: string
  count: number
  chosen: boolean
  person?: AvatarPerson
  onToggle: () => void
}) {
  return (
    <button type="button" className="facet" aria-pressed={chosen} onClick={onToggle} title={label}>
      <span className="facet-tick" aria-hidden="true">
        {chosen && <Check size={12} strokeWidth={3} />}
      </span>
      {person && <Avatar person={person} size={20} />}
      <span className="facet-label">{label}</span>
      <span className="facet-count">{formatNumber(count)}</span>
    </button>
  )
}
