// serve.ts's commands for the fake's media server and groups (media.ts,
// groups.ts); byte strings are Base64.
//
//   {"cmd": "media_upload", "bytes": BASE64 | "size": N, "media_type", "cut"?: N, "bad_mac"?: true, "stall"?: true}
//        → {"direct_path", "media_key", "file_sha256", "file_enc_sha256", "file_length"}
//          (with "size", N random bytes)
//   {"cmd": "media_gone", "direct_path", "status": 404 | 410}          → null
//   {"cmd": "media_answer_retry", "msg_id", "media_key", "result"?, "direct_path"?, "error_code"?}
//        → null: how the phone answers a re-upload request for the message
//   {"cmd": "media_retry_requests"}     → [{"id", "chat", "fromMe", "participant"?}]
//   {"cmd": "group_create", "jid", "subject", "members": [MEMBER]}     → null
//   {"cmd": "group_add" | "group_remove", "jid", "by", "members": [MEMBER]} → null
//   {"cmd": "group_subject", "jid", "by", "subject"}                   → null
//   {"cmd": "group_announce", "jid", "by"}                             → null: its creation
//   MEMBER is {"jid", "phone_number"?, "lid"?, "type"?}
import { randomBytes } from 'node:crypto'
import type { FakeWhatsApp } from './index.js'
import type { MediaType, RetryAnswer } from './media.js'
import type { Member } from './groups.js'

type Json = null | boolean | number | string | Json[] | { [k: string]: Json }
type Cmd = { [k: string]: unknown }

const b64 = (b: Buffer) => b.toString('base64')

function str(c: Cmd, name: string): string {
  const v = c[name]
  if (typeof v !== 'string') throw new Error(`"${name}" is missing`)
  return v
}

function members(c: Cmd): Member[] {
  if (!Array.isArray(c.members)) throw new Error('"members" is missing')
  return c.members as Member[]
}

// The answer to a media or group command, or undefined for any other.
export async function mediaCommand(wa: FakeWhatsApp, c: Cmd): Promise<Json | undefined> {
  switch (c.cmd) {
    case 'media_upload': {
      const plain = typeof c.bytes === 'string' ? Buffer.from(c.bytes, 'base64') : randomBytes(Number(c.size ?? 0))
      const up = await wa.media.upload(plain, str(c, 'media_type') as MediaType, {
        ...(typeof c.cut === 'number' ? { cut: c.cut } : {}),
        ...(c.bad_mac === true ? { badMac: true } : {}),
        ...(c.stall === true ? { stall: true } : {}),
      })
      return {
        direct_path: up.directPath,
        media_key: b64(up.mediaKey),
        file_sha256: b64(up.fileSha256),
        file_enc_sha256: b64(up.fileEncSha256),
        file_length: up.fileLength,
      }
    }
    case 'media_gone':
      wa.media.gone(str(c, 'direct_path'), Number(c.status))
      return null
    case 'media_answer_retry': {
      const mediaKey = Buffer.from(str(c, 'media_key'), 'base64')
      const answer: RetryAnswer =
        typeof c.error_code === 'number'
          ? { errorCode: c.error_code, mediaKey }
          : {
              result: (typeof c.result === 'string' ? c.result : 'SUCCESS') as never,
              mediaKey,
              ...(typeof c.direct_path === 'string' ? { directPath: c.direct_path } : {}),
            }
      wa.media.answerRetry(str(c, 'msg_id'), answer)
      return null
    }
    case 'media_retry_requests':
      return wa.media.retryRequests as unknown as Json
    case 'group_create':
      wa.groups.create(str(c, 'jid'), str(c, 'subject'), members(c))
      return null
    case 'group_add':
      wa.groups.add(str(c, 'jid'), str(c, 'by'), members(c))
      return null
    case 'group_remove':
      wa.groups.remove(str(c, 'jid'), str(c, 'by'), members(c))
      return null
    case 'group_subject':
      wa.groups.subject(str(c, 'jid'), str(c, 'by'), str(c, 'subject'))
      return null
    case 'group_announce':
      wa.groups.announce(str(c, 'jid'), str(c, 'by'))
      return null
    default:
      return undefined
  }
}
