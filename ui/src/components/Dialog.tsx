import { useEffect, useRef, type ReactNode } from 'react'

export interface DialogProps {
  /** The dialog's accessible name. */
  label: string
  onClose: () => void
  children: ReactNode
  className?: string
}

/**
 * A modal on the native <dialog>: showModal traps the focus, makes the page
 * behind inert and closes on Escape. Mount it to open it; onClose unmounts it.
 */
export function Dialog({ label, onClose, children, className }: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null)
  useEffect(() => {
    const d = ref.current
    if (d && !d.open) d.showModal()
  }, [])
  return (
    <dialog
      ref={ref}
      className={'dialog' + (className ? ' ' + className : '')}
      aria-label={label}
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
