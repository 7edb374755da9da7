// The notices about which chats complaints are read from: the groups the
// program marked itself, and the chats full of forms that nobody has named yet.
import { Fragment } from 'react'
import { Link } from 'react-router'
import { CircleAlert } from 'lucide-react'
import * as browse from '../../api/browse'
import { pathTo } from '../../api/client'
import type { CaseSources, Src } from '../../api/types'
import { useAction } from '../../app/action'
import { useToast } from '../../app/toasts'
import { countOf } from '../../lib/format'

const roleButtons = [
  { role: 'complaints', label: 'It’s a complaint group', toast: (name: string) => `${name} is read as a complaint group.` },
  { role: 'tests', label: 'Test reports', toast: (name: string) => `${name} is a test-report chat; its forms aren’t counted as complaints.` },
  { role: 'other', label: 'Other', toast: (name: string) => `${name} is marked Other; its posts aren’t counted as complaints.` },
] as const

function ChatLink({ src }: { src: Src }) {
  return <Link to={pathTo('/chats', src.id)}>{src.name}</Link>
}

export function ComplaintSources({ sources, onChange }: { sources: CaseSources; onChange: () => void }) {
  const toast = useToast()
  const { run, busy } = useAction()
  const marked = sources.reading.filter((s) => s.marked)

  const send = (change: () => Promise<unknown>, done: string) =>
    void run(async () => {
      await change()
      toast({ text: done })
      onChange()
    })

  if (!(sources.markedNotice && marked.length > 0) && sources.asking.length === 0) return null
  return (
    <div className="complaint-sources">
      {sources.markedNotice && marked.length > 0 && (
        <div className="attention-box" role="note">
          <CircleAlert aria-hidden size={18} />
          <p>
            <strong>Complaints now come only from complaint groups.</strong> Pellistan marked{' '}
            {marked.map((s, i) => (
              <Fragment key={s.id}>
                {i > 0 && (i === marked.length - 1 ? ' and ' : ', ')}
                <ChatLink src={s} /> ({countOf(s.forms, 'form')})
              </Fragment>
            ))}{' '}
            as complaint groups because they’re full of complaint forms. If one isn’t, change it in that chat’s ⋯ menu, under “What this chat is for”.
          </p>
          <button type="button" className="button" disabled={busy} onClick={() => send(browse.markedNoticeSeen, 'Noted.')}>
            OK
          </button>
        </div>
      )}
      {sources.asking.map((s) => (
        <div className="attention-box" role="note" key={s.id}>
          <CircleAlert aria-hidden size={18} />
          <p>
            <ChatLink src={s} /> has <strong>{countOf(s.forms, 'post')} that look like complaint forms.</strong>{' '}
            {s.forms === 1 ? 'It isn’t' : 'They aren’t'} counted until you say what the chat is for.
          </p>
          <div className="attention-actions">
            {roleButtons.map((b) => (
              <button key={b.role} type="button" className="button" disabled={busy} onClick={() => send(() => browse.markChat(s.id, b.role), b.toast(s.name))}>
                {b.label}
              </button>
            ))}
          </div>
        </div>
      ))}
    </div>
  )
}
