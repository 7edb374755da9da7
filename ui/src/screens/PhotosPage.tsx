import { Placeholder } from './Placeholder'

export function PhotosPage() {
  return <Placeholder title="Photos & files" />
}
