import { Placeholder } from './Placeholder'

export function MatchPhotosPage() {
  return <Placeholder title="Match photos" />
}
