// The account's app state on the fake WhatsApp: the phone's address book
// and the like, kept by the server as collections of patches and read by a
// linked device with the app-state key the phone shares with it. The patches
// are made by the library's own encoder, with its value and index MACs and
// the LTHash of the collection, so a device checks them as it checks
// WhatsApp's.
//
//   const s = AppState.start(wa)
//   await s.shareKey()                     the phone sends the device the key
//                                          (an app-state-sync-key-share message)
//   await s.contact(jid, fullName)         the phone names a contact: a new
//                                          patch, and a server_sync
//                                          notification to the device
//   await s.deleteForMe(chat, id, fromMe)  the phone deletes a message for me
//   s.syncs                                the collections the device asked for
import { randomBytes } from 'node:crypto'
import {
  encodeSyncdPatch,
  getBinaryNodeChild,
  getBinaryNodeChildren,
  newLTHashState,
  proto,
  type BinaryNode,
  type LTHashState,
} from '@whiskeysockets/baileys'
import type { FakeWhatsApp, Sent } from './index.js'
import { messageTag } from './server.js'

// The collections that hold the contacts and the messages' actions.
const CONTACTS = 'critical_unblock_low'
const MESSAGES = 'regular_high'

type Collection = { state: LTHashState; patches: Uint8Array[] }

export class AppState {
  readonly syncs: { name: string; version: number }[] = []
  private key = { id: randomBytes(6), data: randomBytes(32) }
  private collections = new Map<string, Collection>()

  private constructor(private wa: FakeWhatsApp) {
    wa.server.answerers.push((iq) => this.answer(iq))
  }

  static start(wa: FakeWhatsApp): AppState {
    return new AppState(wa)
  }

  // The phone shares its app-state key with the account's devices.
  async shareKey(): Promise<Sent> {
    const msg = proto.Message.encode({
      protocolMessage: {
        type: proto.Message.ProtocolMessage.Type.APP_STATE_SYNC_KEY_SHARE,
        appStateSyncKeyShare: {
          keys: [
            {
              keyId: { keyId: this.key.id },
              keyData: { keyData: this.key.data, fingerprint: { rawId: 1, currentIndex: 0, deviceIndexes: [0] }, timestamp: Date.now() },
            },
          ],
        },
      },
    }).finish()
    return this.wa.phone.sendAsMe(this.wa.phone.jid, msg)
  }

  // The phone's address book names a contact; returns the collection's new
  // version.
  async contact(jid: string, fullName: string): Promise<number> {
    return this.patch(CONTACTS, ['contact', jid], { contactAction: { fullName } }, 2)
  }

  // A message deleted for me on the phone: the key's chat, id, direction and
  // (in a group) sender.
  async deleteForMe(chat: string, id: string, fromMe: boolean, participant = '0'): Promise<number> {
    return this.patch(
      MESSAGES,
      ['deleteMessageForMe', chat, id, fromMe ? '1' : '0', participant],
      { deleteMessageForMeAction: { deleteMedia: false, messageTimestamp: Math.floor(Date.now() / 1000) } },
      3,
    )
  }

  // One mutation as a new patch of its collection, and the server_sync
  // notification that tells the device; returns the collection's new version.
  private async patch(name: string, index: string[], action: proto.ISyncActionValue, apiVersion: number): Promise<number> {
    const c = this.collection(name)
    const { patch, state } = await encodeSyncdPatch(
      {
        type: name as never,
        index: index as never,
        syncAction: { ...action, timestamp: Date.now() },
        apiVersion,
        operation: proto.SyncdMutation.SyncdOperation.SET,
      },
      this.key.id.toString('base64'),
      c.state,
      async () => ({ keyData: this.key.data }) as proto.Message.IAppStateSyncKeyData,
    )
    c.state = state
    c.patches.push(proto.SyncdPatch.encode({ ...patch, version: { version: state.version } }).finish())
    this.wa.push({
      tag: 'notification',
      attrs: { from: 's.whatsapp.net', type: 'server_sync', id: messageTag(), t: String(Math.floor(Date.now() / 1000)) },
      content: [{ tag: 'collection', attrs: { name, version: String(state.version) } }],
    })
    return state.version
  }

  private collection(name: string): Collection {
    let c = this.collections.get(name)
    if (!c) {
      c = { state: newLTHashState(), patches: [] }
      this.collections.set(name, c)
    }
    return c
  }

  // A device's sync: each collection it names, with the patches after the
  // version it has. The fake never sends a snapshot; a collection it knows
  // nothing of is empty.
  private answer(iq: BinaryNode): BinaryNode[] | undefined {
    if (iq.attrs.xmlns !== 'w:sync:app:state') return undefined
    const asked = getBinaryNodeChildren(getBinaryNodeChild(iq, 'sync'), 'collection')
    const collections = asked.map((col): BinaryNode => {
      const name = col.attrs.name ?? ''
      const from = Number(col.attrs.version ?? '0')
      this.syncs.push({ name, version: from })
      const c = this.collections.get(name)
      const patches = c ? c.patches.slice(from) : []
      const attrs = { name, version: String(c ? c.state.version : from) }
      if (patches.length === 0) return { tag: 'collection', attrs }
      return { tag: 'collection', attrs, content: [{ tag: 'patches', attrs: {}, content: patches.map((p) => ({ tag: 'patch', attrs: {}, content: p })) }] }
    })
    return [{ tag: 'sync', attrs: {}, content: collections }]
  }
}
