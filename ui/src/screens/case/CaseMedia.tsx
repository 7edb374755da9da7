import { useState } from 'react'
import { Link } from 'react-router'
import { ImagePlus, Undo2, X } from 'lucide-react'
import type { ApiMsg, CaseAnswer, CaseItem, NearbyEntry } from '../../api/types'
import { MediaIcon, MediaTile, MissingMediaTile, useLightbox } from '../../components'
import { mediaKind, messageTime } from '../../lib/format'
import { kindName } from '../../lib/words'
import { casePath } from '../../lib/paths'
import type { CaseActions } from './actions'
import { caseLists, firstName, mediaHead, movable, nearbyToggle, srName, tileWhy } from './rules'

/** "Undo" for a message placed by hand, else "Not this case"; nothing for the case's own posts. */
export function MoveButton({ item, byHand, act }: { item: CaseItem; byHand: boolean; act: CaseActions }) {
  if (!movable(item.how)) return null
  const busy = act.moving === item.id
  return byHand ? (
    <button type="button" className="button ghost small" title="Undo the choice made by hand" disabled={busy} onClick={() => act.move(item.id, 'auto', 'Back to being placed automatically.')}>
      <Undo2 aria-hidden size={16} />
      Undo
    </button>
  ) : (
    <button type="button" className="button ghost small" title="This photo isn’t about this complaint" disabled={busy} onClick={() => act.move(item.id, 'remove', 'Taken off this case.')}>
      <X aria-hidden size={16} />
      Not this case
    </button>
  )
}

function PictureTile({ m, over }: { m: ApiMsg; over: readonly ApiMsg[] }) {
  const open = useLightbox()
  if (!m.media?.url) return <MissingMediaTile m={m} />
  return <MediaTile m={m} onOpen={() => open({ items: [...over], index: Math.max(0, over.findIndex((x) => x.id === m.id)) })} />
}

const isPicture = (m: ApiMsg) => mediaKind(m) === 'photo' || mediaKind(m) === 'video'

function FileTile({ m }: { m: ApiMsg }) {
  return (
    <span className="case-file-tile">
      <MediaIcon m={m} size={22} />
      <span>{m.media?.name || kindName(m.kind)}</span>
    </span>
  )
}

function ownerLink(n: NearbyEntry) {
  return <Link to={casePath(n.owner!)}>{srName(n.ownerSR, 'another case')}</Link>
}

/** The photos and videos of the case, what was taken off during this visit, and what else was sent near the form. */
export function CaseMedia({ data, act, takenOff }: { data: CaseAnswer; act: CaseActions; takenOff: readonly number[] }) {
  const [openChoice, setOpenChoice] = useState<boolean | undefined>(undefined)
  const c = data.case
  const lists = caseLists(data.items, data.nearby)
  // A list that opened by itself on a close call stays open for the visit: a
  // choice made in it settles the close call, and mustn't fold the list away.
  const closeCall = data.nearby.some((n) => n.closeCall)
  const [openedByItself, setOpenedByItself] = useState(closeCall)
  if (closeCall && !openedByItself) setOpenedByItself(true)
  const open = openChoice ?? openedByItself
  const nearbyOf = (id: number) => data.nearby.find((n) => n.msg.id === id)
  return (
    <section className="case-section" aria-labelledby="case-media-head">
      <h2 id="case-media-head">
        Photos and videos <span className="case-count">{mediaHead(lists.saved.length, lists.unsaved.length)}</span>
      </h2>
      {lists.shown.length === 0 ? (
        <p className="case-quiet">
          No photo or video is tied to this complaint yet. Photos count when they were sent with the form, in a reply to it, or by the same person within a few minutes.
        </p>
      ) : (
        <ul className="case-grid">
          {lists.shown.map((m) => (
            <li key={m.id} className="case-tile">
              <PictureTile m={m} over={lists.saved} />
              <div className="case-caption">
                <span>
                  <bdi>{firstName(m.who.name)}</bdi>, {messageTime(m)} · {tileWhy(m, c.reported)}
                </span>
                {m.alsoKey && (
                  <span className="case-close-call">
                    Close call: could also be <Link to={casePath(m.alsoKey)}>{srName(m.alsoSR, 'the other case')}</Link>
                  </span>
                )}
                <MoveButton item={m} byHand={!!data.byHand[String(m.id)]} act={act} />
              </div>
            </li>
          ))}
        </ul>
      )}
      {takenOff.length > 0 && (
        <ul className="case-taken-off">
          {takenOff.map((id) => {
            const n = nearbyOf(id)
            return (
              <li key={id}>
                Taken off this case;{' '}
                {n?.owner ? (
                  <>
                    it’s now on {ownerLink(n)}.
                  </>
                ) : (
                  'it’s on no case now.'
                )}{' '}
                <button type="button" className="button ghost small" disabled={act.moving === id} onClick={() => act.move(id, 'auto', 'Put back where it was placed automatically.')}>
                  <Undo2 aria-hidden size={16} />
                  Undo
                </button>
              </li>
            )
          })}
        </ul>
      )}
      {data.nearby.length > 0 && (
        <div className="case-nearby">
          <button type="button" className="button" aria-expanded={open} aria-controls="case-nearby-list" onClick={() => setOpenChoice(!open)}>
            <ImagePlus aria-hidden size={18} />
            {nearbyToggle(open, data.nearby.length)}
          </button>
          {open && (
            <div id="case-nearby-list">
              <p className="case-quiet">
                Everything sent in this chat within half an hour of the form that isn’t on this case. Add the ones that belong here; a photo can be on one case at a time, so
                adding it here takes it off any other.
                {data.nearbyCut && ' This chat sent more than 100 files in that hour: the 100 nearest the form are shown; find the rest in the chat.'}
              </p>
              <ul className="case-grid">
                {data.nearby.map((n) => {
                  const m = n.msg
                  return (
                    <li key={m.id} className="case-tile">
                      {isPicture(m) ? <PictureTile m={m} over={lists.nearbyPictures} /> : <FileTile m={m} />}
                      <div className="case-caption">
                        <span>
                          <bdi>{firstName(m.who.name)}</bdi>, {messageTime(m)} ·{' '}
                          {n.owner ? <>on {ownerLink(n)}</> : n.takenOff ? 'taken off by hand' : 'on no case'}
                        </span>
                        {n.closeCall && <span className="case-close-call">Close call: could be this case</span>}
                        <span className="case-tile-buttons">
                          <button type="button" className="button ghost small" disabled={act.moving === m.id} onClick={() => act.move(m.id, 'add', 'Added to this case.')}>
                            <ImagePlus aria-hidden size={16} />
                            Add here
                          </button>
                          {n.takenOff && (
                            <button
                              type="button"
                              className="button ghost small"
                              disabled={act.moving === m.id}
                              onClick={() => act.move(m.id, 'auto', 'Put back where it was placed automatically.')}
                            >
                              <Undo2 aria-hidden size={16} />
                              Undo
                            </button>
                          )}
                        </span>
                      </div>
                    </li>
                  )
                })}
              </ul>
            </div>
          )}
        </div>
      )}
    </section>
  )
}
