import { useLayoutEffect, useRef, type CSSProperties, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react'

export interface DialogProps {
  /** The dialog's accessible name, or the id of the element that names it. */
  label?: string
  labelledBy?: string
  onClose: () => void
  children: ReactNode
  className?: string
  /** A press outside the dialog's own box (on the dimmed page) closes it. */
  dismissOutside?: boolean
  /** Where the dialog stands, for one that opens beside what opened it; else it is centred. */
  style?: CSSProperties
  onKeyDown?: (e: KeyboardEvent<HTMLDialogElement>) => void
}

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), video[controls], [tabindex]:not([tabindex="-1"])'

/** The controls Tab stops at inside box, in order: one per group of radio buttons, as the browser does. */
function tabStops(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(focusable)).filter((el) => {
    if (el.tabIndex < 0 || el.getClientRects().length === 0) return false
    if (el instanceof HTMLInputElement && el.type === 'radio' && el.name) {
      const group = Array.from(box.querySelectorAll<HTMLInputElement>(`input[type=radio][name="${CSS.escape(el.name)}"]`))
      return el === (group.find((r) => r.checked) ?? group[0])
    }
    return true
  })
}

/**
 * The one modal of the pages, on the native <dialog>: mounting it opens it
 * with showModal, which makes the page behind inert and closes on Escape; the
 * focus goes to the control marked data-autofocus, else the first; Tab goes
 * round the dialog's own controls; and when it goes (unmounted by its owner on
 * onClose), the focus goes back to what had it when it opened.
 */
export function Dialog({ label, labelledBy, onClose, children, className, dismissOutside, style, onKeyDown }: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null)
  useLayoutEffect(() => {
    const d = ref.current
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null
    if (d && !d.open) {
      d.showModal()
      // Opening focuses the first control; the dialog may name another.
      d.querySelector<HTMLElement>('[data-autofocus]')?.focus()
    }
    return () => {
      // The page is inert until the dialog is closed: only then can the focus go back.
      if (d?.open) d.close()
      const focus = document.activeElement
      const lost = !focus || focus === document.body || !!d?.contains(focus)
      if (lost && opener?.isConnected) opener.focus({ preventScroll: true })
    }
  }, [])

  const onKey = (e: KeyboardEvent<HTMLDialogElement>) => {
    onKeyDown?.(e)
    if (e.defaultPrevented || e.key !== 'Tab' || !ref.current) return
    const stops = tabStops(ref.current)
    if (stops.length === 0) return
    const first = stops[0]!
    const last = stops[stops.length - 1]!
    const at = document.activeElement
    if (e.shiftKey && (at === first || !ref.current.contains(at))) {
      e.preventDefault()
      last.focus()
    } else if (!e.shiftKey && (at === last || !ref.current.contains(at))) {
      e.preventDefault()
      first.focus()
    }
  }

  // A press on the backdrop reaches the dialog itself, outside its box.
  const onPointerDown = (e: PointerEvent<HTMLDialogElement>) => {
    if (!dismissOutside || e.target !== ref.current) return
    const box = ref.current.getBoundingClientRect()
    const inside = e.clientX >= box.left && e.clientX <= box.right && e.clientY >= box.top && e.clientY <= box.bottom
    if (!inside) onClose()
  }

  return (
    <dialog
      ref={ref}
      className={'dialog' + (className ? ' ' + className : '')}
      aria-label={label}
      aria-labelledby={labelledBy}
      style={style}
      onKeyDown={onKey}
      onPointerDown={onPointerDown}
      onCancel={(e) => {
        e.preventDefault()
        onClose()
      }}
      onClose={onClose}
    >
      {children}
    </dialog>
  )
}
