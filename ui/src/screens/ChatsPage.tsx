import { Placeholder } from './Placeholder'

export function ChatsPage() {
  return <Placeholder title="Chats" />
}
