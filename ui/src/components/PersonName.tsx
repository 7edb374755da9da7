import { Link } from 'react-router'
import { pathTo } from '../api/client'
import { personColour } from '../lib/format'
import type { AvatarPerson } from './Avatar'

/** The name in the person's colour, linking to their page unless told not to; isolated from the sentence around it. */
export function PersonName({ person, link = true }: { person: AvatarPerson; link?: boolean }) {
  const style = personColour(person.id === 'me' ? -1 : person.color)
  if (!link || !person.id) {
    return (
      <span className="person-name" style={style} dir="auto">
        {person.name}
      </span>
    )
  }
  return (
    <Link className="person-name" style={style} dir="auto" to={pathTo('/people', person.id)} onClick={(e) => e.stopPropagation()}>
      {person.name}
    </Link>
  )
}
