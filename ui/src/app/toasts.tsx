import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { Link } from 'react-router'
import { CircleAlert, CircleCheck, X } from 'lucide-react'
import { isPageAddress } from '../api/client'
import { Sentence } from '../components/Sentence'
import { FailureDetails } from '../components/States'

export interface Toast {
  text: string
  /** "bad" for failures; anything else counts as good. */
  tone?: string
  /** An address inside the pages, shown as a link. */
  to?: string
  /** The link's or button's label. */
  action?: string
  /** Shown as a button that runs it and closes the toast. */
  onAction?: () => void
  /** A failure's technical text, folded under "Details". */
  details?: string
}

interface ShownToast extends Toast {
  id: number
}

export type ShowToast = (t: Toast) => void

const ToastContext = createContext<ShowToast>(() => {})

export function useToast(): ShowToast {
  return useContext(ToastContext)
}

export const toastLife = { good: 7000, bad: 12000 } as const

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<ShownToast[]>([])
  const timers = useRef(new Map<number, number>())

  const remove = useCallback((id: number) => {
    const t = timers.current.get(id)
    if (t !== undefined) window.clearTimeout(t)
    timers.current.delete(id)
    setToasts((list) => list.filter((x) => x.id !== id))
  }, [])

  const show = useCallback<ShowToast>(
    (t) => {
      const id = Date.now() + Math.random()
      setToasts((list) => [...list, { ...t, id }])
      timers.current.set(id, window.setTimeout(() => remove(id), t.tone === 'bad' ? toastLife.bad : toastLife.good))
    },
    [remove],
  )

  useEffect(() => {
    const all = timers.current
    return () => all.forEach((t) => window.clearTimeout(t))
  }, [])

  const value = useMemo(() => show, [show])
  return (
    <ToastContext.Provider value={value}>
      {children}
      <div className="toasts" role="status" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={'toast' + (t.tone === 'bad' ? ' bad' : ' good')}>
            {t.tone === 'bad' ? <CircleAlert aria-hidden size={18} /> : <CircleCheck aria-hidden size={18} />}
            <div className="toast-text">
              <Sentence text={t.text} />
              <FailureDetails details={t.details} />
            </div>
            {isPageAddress(t.to) && (
              <Link className="toast-link" to={t.to} onClick={() => remove(t.id)}>
                {t.action ?? 'Show'}
              </Link>
            )}
            {t.onAction && (
              <button
                type="button"
                className="toast-action"
                onClick={() => {
                  t.onAction?.()
                  remove(t.id)
                }}
              >
                {t.action ?? 'Undo'}
              </button>
            )}
            <button type="button" className="icon-button toast-close" aria-label="Close" title="Close" onClick={() => remove(t.id)}>
              <X aria-hidden size={16} />
            </button>
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  )
}
