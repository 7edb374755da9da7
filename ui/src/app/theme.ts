import { useCallback, useEffect, useState } from 'react'
import { storageKeys, storedValue } from '../lib/storage'

export type ThemeChoice = 'light' | 'dark' | 'auto'

function storedChoice(): ThemeChoice {
  const v = storedValue.get(storageKeys.theme)
  return v === 'light' || v === 'dark' ? v : 'auto'
}

const darkQuery = '(prefers-color-scheme: dark)'

function systemDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(darkQuery).matches
}

/** The theme choice; index.html has already put a stored light or dark on the root before the first drawing. */
export function useTheme() {
  const [choice, setChoiceState] = useState<ThemeChoice>(storedChoice)
  const [prefersDark, setPrefersDark] = useState(systemDark)

  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return
    const mq = window.matchMedia(darkQuery)
    const on = () => setPrefersDark(mq.matches)
    mq.addEventListener('change', on)
    return () => mq.removeEventListener('change', on)
  }, [])

  const setChoice = useCallback((c: ThemeChoice) => {
    const root = document.documentElement
    if (c === 'auto') root.removeAttribute('data-theme')
    else root.setAttribute('data-theme', c)
    storedValue.set(storageKeys.theme, c)
    setChoiceState(c)
  }, [])

  const dark = choice === 'dark' || (choice === 'auto' && prefersDark)
  const toggle = useCallback(() => setChoice(dark ? 'light' : 'dark'), [dark, setChoice])
  return { choice, dark, setChoice, toggle }
}
