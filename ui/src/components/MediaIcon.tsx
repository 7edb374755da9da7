import { File, Image, Mic, Video } from 'lucide-react'
import type { ApiMsg } from '../api/types'
import { mediaKind } from '../lib/format'

export function MediaIcon({ m, size = 20 }: { m: Pick<ApiMsg, 'kind' | 'media'>; size?: number }) {
  const k = mediaKind(m)
  const Icon = k === 'photo' ? Image : k === 'video' ? Video : k === 'voice' ? Mic : File
  return <Icon aria-hidden size={size} strokeWidth={1.6} />
}
