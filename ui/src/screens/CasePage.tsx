import { Placeholder } from './Placeholder'

export function CasePage() {
  return <Placeholder title="Complaint" />
}
