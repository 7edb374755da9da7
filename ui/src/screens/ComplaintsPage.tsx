import { Placeholder } from './Placeholder'

export function ComplaintsPage() {
  return <Placeholder title="Complaints" />
}
