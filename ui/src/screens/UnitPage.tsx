import { Placeholder } from './Placeholder'

export function UnitPage() {
  return <Placeholder title="Unit" />
}
