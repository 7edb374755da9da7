// The fake WhatsApp's groups: the groups that exist with their members, the
// answers to a device's group queries (the groups the account is in, one
// group's details), and the notification a group sends when someone adds
// members to it.
//
//   wa.groups.create(jid, subject, members)   a group as it exists; members are
//                                             { jid, phone_number?, lid?, type? }
//   wa.groups.add(jid, by, members)           someone adds members: the group's
//                                             w:gp2 notification goes out
//   wa.groups.remove(jid, by, members)        someone removes members (a member
//                                             who removes only herself leaves)
//   wa.groups.subject(jid, by, subject)       someone renames the group
//   wa.groups.announce(jid, by)               the group's creation, as its
//                                             members hear of it
import { randomBytes } from 'node:crypto'
import type { BinaryNode } from '@whiskeysockets/baileys'
import type { FakeServer } from './server.js'

export type Member = { jid: string; phone_number?: string; lid?: string; type?: string }
type Group = { jid: string; subject: string; creation: number; members: Member[] }

const user = (s: string) => (s.split('@')[0] ?? '').split(':')[0] ?? ''

export class Groups {
  private groups = new Map<string, Group>()

  constructor(
    private wa: FakeServer,
    private account: { pn: string; lid: string },
  ) {
    wa.answerers.push((iq) => this.answer(iq))
  }

  create(jid: string, subject: string, members: Member[], creation = Math.floor(Date.now() / 1000)): void {
    this.groups.set(jid, { jid, subject, creation, members: [...members] })
  }

  add(jid: string, by: string, members: Member[]): void {
    const g = this.group(jid)
    g.members.push(...members)
    this.notify(g, by, { tag: 'add', attrs: {}, content: members.map((m) => ({ tag: 'participant', attrs: attrsOf(m) })) })
  }

  remove(jid: string, by: string, members: Member[]): void {
    const g = this.group(jid)
    g.members = g.members.filter((m) => !members.some((x) => x.jid === m.jid))
    this.notify(g, by, { tag: 'remove', attrs: {}, content: members.map((m) => ({ tag: 'participant', attrs: attrsOf(m) })) })
  }

  subject(jid: string, by: string, subject: string): void {
    const g = this.group(jid)
    g.subject = subject
    this.notify(g, by, { tag: 'subject', attrs: { subject, s_o: by, s_t: String(Math.floor(Date.now() / 1000)) } })
  }

  announce(jid: string, by: string): void {
    const g = this.group(jid)
    this.notify(g, by, { tag: 'create', attrs: { type: 'new' }, content: [{ ...this.node(g), attrs: { ...this.node(g).attrs, creator: by } }] })
  }

  private group(jid: string): Group {
    const g = this.groups.get(jid)
    if (!g) throw new Error(`no group ${jid}`)
    return g
  }

  private notify(g: Group, by: string, change: BinaryNode): void {
    this.wa.push({
      tag: 'notification',
      attrs: { from: g.jid, type: 'w:gp2', id: randomBytes(8).toString('hex').toUpperCase(), participant: by, t: String(Math.floor(Date.now() / 1000)) },
      content: [change],
    })
  }

  private hasAccount(g: Group): boolean {
    return g.members.some((m) => [m.jid, m.phone_number, m.lid].some((f) => !!f && (user(f) === this.account.pn || user(f) === this.account.lid)))
  }

  private node(g: Group): BinaryNode {
    return {
      tag: 'group',
      attrs: { id: user(g.jid), subject: g.subject, creation: String(g.creation), s_t: String(g.creation), size: String(g.members.length) },
      content: g.members.map((m) => ({ tag: 'participant', attrs: attrsOf(m) })),
    }
  }

  private answer(iq: BinaryNode): BinaryNode[] | undefined {
    if (iq.attrs.xmlns !== 'w:g2' || iq.attrs.type !== 'get') return undefined
    const first = Array.isArray(iq.content) ? (iq.content[0] as BinaryNode | undefined) : undefined
    if (first?.tag === 'participating') {
      return [{ tag: 'groups', attrs: {}, content: [...this.groups.values()].filter((g) => this.hasAccount(g)).map((g) => this.node(g)) }]
    }
    const g = this.groups.get(iq.attrs.to ?? '')
    if (first?.tag === 'query' && g) return [this.node(g)]
    return [{ tag: 'error', attrs: { code: '404', text: 'item-not-found' } }]
  }
}

function attrsOf(m: Member): Record<string, string> {
  return { jid: m.jid, ...(m.phone_number ? { phone_number: m.phone_number } : {}), ...(m.lid ? { lid: m.lid } : {}), ...(m.type ? { type: m.type } : {}) }
}
