// What the parts of the case page may ask of it: move a message, record a
// review decision. The page owns the busy marks, the toasts and the reload.
import type { MediaAction, ReviewBody } from '../../api/types'

export interface CaseActions {
  /** Moves a media message onto, off or back to the rules' place; toasts the given words. */
  move: (message: number, action: MediaAction, done: string) => void
  /** The message whose move is running, 0 when none. */
  moving: number
  /** Sends a review decision; `entry` names the buttons to disable meanwhile. */
  review: (entry: string, body: ReviewBody, done: string, goTo?: string) => void
  /** The entry whose decision is running, '' when none. */
  reviewing: string
}

