// The WhatsApp link: its state, and what the user asks of it.
import { ask, postJSON, type Ask } from './client'
import type { LinkInfo } from './types'

export type LinkAction = { action: 'new-code' } | { action: 'phone-code'; phone: string } | { action: 'phone-ask'; mode: string } | { action: 'relink' }

export const info = (): Ask<LinkInfo> => ask('/api/link')

/** Runs one link action; the answer is the link as it is now. */
export const act = (body: LinkAction) => postJSON<LinkInfo>('/api/link', body)
