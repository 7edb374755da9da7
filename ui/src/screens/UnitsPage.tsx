import { Placeholder } from './Placeholder'

export function UnitsPage() {
  return <Placeholder title="Units & SRs" />
}
