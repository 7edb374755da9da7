// Groups and names: the groups the account has joined with their members,
// a group joined later (the library announces only groups created), the
// changes of a group (its name, who joined and who left) read from the
// library's stub messages, and push names passed on once per change (the
// library repeats them with every message).
import { BridgeError, type Json, type JsonObject } from './wire.js'
import { isBinaryNode, type BinaryNode, type Lib, type Query } from './library.js'

// How long the joined-groups query may take when the program gives no
// deadline.
const GROUPS_DEADLINE_MS = 120_000

// The stanza a query was answered with; the library types it as anything.
function answer(v: unknown): BinaryNode | undefined {
  return isBinaryNode(v) ? v : undefined
}

// One <group> of a group query, in the program's group form.
function groupOf(lib: Lib, g: BinaryNode, jid: (s: string | undefined) => string): JsonObject {
  const id = g.attrs.id ?? ''
  const creation = Number(g.attrs.creation ?? 0)
  return {
    jid: jid(id.includes('@') ? id : `${id}@g.us`),
    name: g.attrs.subject ?? '',
    created: Number.isFinite(creation) ? creation * 1000 : 0,
    participants: lib.getBinaryNodeChildren(g, 'participant').map(({ attrs }) => ({
      jid: jid(attrs.jid),
      phone_number: jid(attrs.phone_number),
      lid: jid(attrs.lid),
      // WhatsApp gives no member names in group queries.
      display_name: '',
    })),
  }
}

// joined_groups: the library's query of the groups the account is in, asked
// with the program's deadline (the library's own is 60 s for every query).
export async function joinedGroups(lib: Lib, query: Query, a: JsonObject, jid: (s: string | undefined) => string): Promise<Json> {
  const deadline = typeof a.deadline_ms === 'number' && a.deadline_ms > 0 ? a.deadline_ms : GROUPS_DEADLINE_MS
  const ask = {
    tag: 'iq',
    attrs: { to: '@g.us', xmlns: 'w:g2', type: 'get' },
    content: [{ tag: 'participating', attrs: {}, content: [{ tag: 'participants', attrs: {} }, { tag: 'description', attrs: {} }] }],
  }
  let result: BinaryNode | undefined
  try {
    result = answer(await query(ask, deadline))
  } catch (e) {
    const status = (e as { output?: { statusCode?: number } })?.output?.statusCode
    if (status === 408) throw new BridgeError('deadline', 'the joined groups were not answered in time')
    throw e
  }
  const groups = lib.getBinaryNodeChild(result, 'groups')
  return lib.getBinaryNodeChildren(groups, 'group').map((g) => groupOf(lib, g, jid))
}

// group_info: one group with its members.
export async function groupInfo(lib: Lib, query: Query, groupJid: string, jid: (s: string | undefined) => string): Promise<JsonObject> {
  const result = answer(await query({ tag: 'iq', attrs: { to: groupJid, xmlns: 'w:g2', type: 'get' }, content: [{ tag: 'query', attrs: { request: 'interactive' } }] }))
  const g = lib.getBinaryNodeChild(result, 'group')
  if (!g) throw new BridgeError('failed', 'the group query was answered without a group')
  return groupOf(lib, g, jid)
}

// A group as the library's events describe it (created, or read).
export function groupFromMetadata(
  g: { id: string; subject?: string; creation?: number; participants?: { id?: string | null; phoneNumber?: string | null; lid?: string | null }[] },
  jid: (s: string | undefined) => string,
): JsonObject {
  return {
    jid: jid(g.id),
    name: g.subject ?? '',
    created: g.creation ? g.creation * 1000 : 0,
    participants: (g.participants ?? []).map((p) => ({
      jid: jid(p.id ?? undefined),
      phone_number: jid(p.phoneNumber ?? undefined),
      lid: jid(p.lid ?? undefined),
      display_name: '',
    })),
  }
}

type Stub = {
  key?: { remoteJid?: string | null; participant?: string | null } | null
  messageTimestamp?: number | { toNumber(): number } | null
  messageStubType?: number | null
  messageStubParameters?: string[] | null
}

// A group's change from the stub message the library makes of the group's
// notification: a new name, members who joined, members who left (the
// program's group_info event), or undefined for anything else.
export function groupChange(lib: Lib, m: Stub, jid: (s: string | undefined) => string): JsonObject | undefined {
  const chat = m.key?.remoteJid ?? ''
  if (!chat.endsWith('@g.us') || !m.messageStubType) return undefined
  const T = lib.proto.WebMessageInfo.StubType
  const joins = [T.GROUP_PARTICIPANT_ADD, T.GROUP_PARTICIPANT_INVITE, T.GROUP_PARTICIPANT_ADD_REQUEST_JOIN]
  const leaves = [T.GROUP_PARTICIPANT_REMOVE, T.GROUP_PARTICIPANT_LEAVE]
  const params = m.messageStubParameters ?? []
  const members = () =>
    params.flatMap((p) => {
      try {
        const id = (JSON.parse(p) as { id?: string }).id
        return id ? [jid(id)] : []
      } catch {
        return []
      }
    })
  const ts = typeof m.messageTimestamp === 'number' ? m.messageTimestamp : (m.messageTimestamp?.toNumber() ?? 0)
  const ev: JsonObject = { jid: jid(chat), timestamp: ts * 1000, join: [], leave: [] }
  if (m.key?.participant) ev.sender = jid(m.key.participant)
  if (m.messageStubType === T.GROUP_CHANGE_SUBJECT) ev.name = params[0] ?? ''
  else if (joins.includes(m.messageStubType)) ev.join = members()
  else if (leaves.includes(m.messageStubType)) ev.leave = members()
  else return undefined
  return ev
}

// Whether a participant update adds the account itself: its phone number or
// its hidden id, in any of the forms the update names a member by.
export function addsMe(
  update: { action?: string; participants?: ({ id?: string | null; phoneNumber?: string | null; lid?: string | null } | string)[] },
  me: { id?: string; lid?: string },
): boolean {
  if (update.action !== 'add') return false
  const user = (s: string | null | undefined) => (s ? (s.split('@')[0] ?? '').split(':')[0] : '')
  const server = (s: string | null | undefined) => (s ? (s.split('@')[1] ?? '') : '')
  const mine = [me.id, me.lid].filter((s): s is string => !!s).map((s) => `${user(s)}@${server(s)}`)
  return (update.participants ?? []).some((p) => {
    const forms = typeof p === 'string' ? [p] : [p.id, p.phoneNumber, p.lid]
    return forms.some((f) => !!f && mine.includes(`${user(f)}@${server(f)}`))
  })
}

// Push names, passed on only when an address's name changes.
export class PushNames {
  private names = new Map<string, string>()

  // The event for a name seen, or undefined when it is the one known.
  seen(address: string, name: string): { old: string; new: string } | undefined {
    if (!address || !name) return undefined
    const old = this.names.get(address) ?? ''
    if (old === name) return undefined
    this.names.set(address, name)
    return { old, new: name }
  }
}

// A contact the phone's address book names (the library's contacts.upsert,
// from the app-state contact actions), in the program's contact event form.
// The library keeps one name of the full name, the first name and the user
// name, the first given; the program reads it as the full name.
export function contactEvent(c: { id?: string | null; name?: string | null }, jid: (s: string | undefined) => string, now = Date.now()): JsonObject | undefined {
  if (!c.id) return undefined
  const ev: JsonObject = { jid: jid(c.id), timestamp: now }
  if (c.name) ev.full_name = c.name
  return ev
}
