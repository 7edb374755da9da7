import { Users } from 'lucide-react'
import { initialsOf, personColour } from '../lib/format'

export interface AvatarPerson {
  id?: string
  name: string
  color?: number
}

/** A round badge in the person's colour with their initials; "Me" for the owner, an icon for groups. */
export function Avatar({ person, size = 34, group = false }: { person: AvatarPerson; size?: number; group?: boolean }) {
  const style = { ...personColour(person.id === 'me' ? -1 : person.color), width: size, height: size, fontSize: Math.round(size * 0.38) }
  return (
    <span className={'avatar' + (group ? ' group' : '')} style={style} aria-hidden="true">
      {group ? <Users size={Math.round(size * 0.5)} /> : person.id === 'me' ? 'Me' : initialsOf(person.name)}
    </span>
  )
}
