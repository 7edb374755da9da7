import { useCallback, useState } from 'react'
import { ApiError } from '../api/client'
import { failureWords } from '../lib/failure'
import { useLatest } from '../lib/hooks'
import { useToast } from './toasts'

/** The text of a failure: the archive's sentence, or the error's own (failureWords words it for a person). */
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

export interface ActionOptions {
  /**
   * Shows the screen's data again when the archive refuses a change because
   * what it was based on has changed since it was shown (409).
   */
  reload?: () => void
}

export interface Action<K> {
  /**
   * Runs work (the change and what follows its success). A failure is toasted
   * once with its words, and a conflict reloads; the returned promise resolves
   * to whether the work succeeded and never rejects. While it runs, `running`
   * holds the key it was given (true when none).
   */
  run: (work: () => Promise<unknown>, key?: K) => Promise<boolean>
  /** The key of the work running, undefined when none. */
  running: K | undefined
  busy: boolean
}

/** One kind of change a screen makes, with its busy mark, its failure's toast and a reload on conflict. */
export function useAction<K = true>(options: ActionOptions = {}): Action<K> {
  const toast = useToast()
  const [running, setRunning] = useState<K | undefined>(undefined)
  const latest = useLatest({ toast, reload: options.reload })

  const run = useCallback(
    async (work: () => Promise<unknown>, key?: K) => {
      setRunning(key === undefined ? (true as K) : key)
      try {
        await work()
        return true
      } catch (e) {
        const w = failureWords(errorText(e))
        latest.current.toast({ text: w.text, tone: 'bad', ...(w.details ? { details: w.details } : {}) })
        if (e instanceof ApiError && e.status === 409) latest.current.reload?.()
        return false
      } finally {
        setRunning(undefined)
      }
    },
    [latest],
  )
  return { run, running, busy: running !== undefined }
}
