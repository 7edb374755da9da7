// The routes of the settings pages and the status every page follows: the
// program's settings, storage and backups, imports, the archive check and the
// jobs, with the downloads the settings offer.
import { ask, postJSON, uploadFiles, type Ask } from './client'
import type { HealthAnswer, ImportsAnswer, SettingsAnswer, Status, StorageAnswer } from './types'

export const status = (): Ask<Status> => ask('/api/status')

export const settings = (): Ask<SettingsAnswer> => ask('/api/settings')

/** Changes a setting; the answer is the settings as they are now. */
export const saveSettings = (body: { openStartup: true } | { autostart: boolean }) => postJSON<SettingsAnswer>('/api/settings', body)

export const storage = (): Ask<StorageAnswer> => ask('/api/storage')

/** One storage action (open the folder, back up now, dismiss a failure, …). */
export const storageAction = (body: Record<string, unknown> & { action: string }) => postJSON<Record<string, unknown>>('/api/storage', body)

export const imports = (): Ask<ImportsAnswer> => ask('/api/imports')

/** Starts bringing in an iPhone backup. */
export const bringInBackup = (dir: string, password: string) => postJSON('/api/imports/backup', { dir, password })

/** Uploads chat exports; dates says how the export wrote its dates when the user chose. */
export const uploadExports = (files: Iterable<File>, dates: string) => uploadFiles('/api/imports/export', files, dates ? { dates } : {})

export const health = (): Ask<HealthAnswer> => ask('/api/health')

/** Starts the archive check. */
export const checkHealth = () => postJSON('/api/health/check', {})

/** One action on a known gap in a chat's history. */
export const gapAction = (chatId: string, kind: string, action: string) => postJSON('/api/gaps/action', { chatId, kind, action })

/** Asks a running job to stop; its status then shows how it ended. */
export async function stopJob(id: number): Promise<void> {
  await postJSON('/api/jobs/cancel', { id })
}

/** The licences of the parts the program is built from, as plain text. */
export async function notices(): Promise<string> {
  const res = await fetch('/api/notices', { credentials: 'same-origin' })
  if (!res.ok) throw new Error(`The archive answered with an error (${res.status}).`)
  return res.text()
}

export const problemReport = '/api/problem-report'

export const sourceDownload = '/api/source'
