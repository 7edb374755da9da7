import { Placeholder } from './Placeholder'

export function PersonPage() {
  return <Placeholder title="Person" />
}
