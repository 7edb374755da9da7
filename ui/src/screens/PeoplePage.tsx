import { Placeholder } from './Placeholder'

export function PeoplePage() {
  return <Placeholder title="People" />
}
