import { Placeholder } from './Placeholder'

export function PostsPage({ role }: { role: 'tests' | 'other' }) {
  return <Placeholder title={role === 'tests' ? 'Test reports' : 'Other chats'} />
}
