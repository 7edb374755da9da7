// The routes of the everyday pages: the start page, chats and their messages,
// people, search and the search box's suggestions.
import { ask, postJSON, type Ask, type QueryValue } from './client'
import type {
  ChatFind,
  ChatInfo,
  ChatMessages,
  ChatMoved,
  ChatRole,
  ChatRow,
  HomeAnswer,
  KeepMode,
  MessageDetails,
  PeopleRow,
  PersonAnswer,
  SearchAnswer,
  SearchPageAnswer,
  SuggestAnswer,
  ThreadAnswer,
} from './types'

export const home = (): Ask<HomeAnswer> => ask('/api/home')

export const chats = (): Ask<ChatRow[]> => ask('/api/chats')

/** One chat's head; a chat merged into another answers where it went. */
export const chat = (id: string): Ask<ChatInfo | ChatMoved> => ('/api/chat?id=' + encodeURIComponent(id)) as Ask<ChatInfo | ChatMoved>

/**
 * A page of a chat's messages. Keys: id, and at most one of around (a message
 * id, with limit), before and after (cursors); who and only ("media") narrow it.
 */
export const chatMessages = (query: Record<string, QueryValue>): Ask<ChatMessages> => ask('/api/chat/messages', query)

/** Where words occur in one chat. */
export const chatFind = (id: string, q: string): Ask<ChatFind> => ask('/api/chat/find', { id, q })

export const message = (id: number): Ask<MessageDetails> => ('/api/message?id=' + id) as Ask<MessageDetails>

export const thread = (id: number): Ask<ThreadAnswer> => ('/api/thread?id=' + id) as Ask<ThreadAnswer>

export const people = (): Ask<PeopleRow[]> => ask('/api/people')

export const person = (id: string): Ask<PersonAnswer> => ask('/api/person', { id })

/** The search's keys as the search page keeps them in its own address. */
export const search = (keys: Record<string, QueryValue>): Ask<SearchAnswer> => ask('/api/search', keys)

/** The same search's page alone, which comes before the total and facets are counted. */
export const searchPage = (keys: Record<string, QueryValue>): Ask<SearchPageAnswer> =>
  ask('/api/search', { ...keys, part: 'page' })

export const suggest = (q: string): Ask<SuggestAnswer> => ask('/api/suggest', { q })

export const pinChat = (id: string, on: boolean) => postJSON('/api/chat/pin', { id, on })

export const keepChat = (id: string, mode: KeepMode) => postJSON('/api/chat/keep', { id, mode })

/** Marks what a chat's posts are; '' takes the mark off. */
export const markChat = (id: string, role: ChatRole) => postJSON('/api/chat/role', { id, role })

/** Says the user has seen the note about chats marked as holding complaints. */
export const markedNoticeSeen = () => postJSON('/api/chat/role', { notice: 'seen' })

/** Asks the phone for a chat's older history. */
export const askHistory = (id: string) => postJSON('/api/chat/history', { id })

/** Starts tracking the direct chat with a person. */
export const trackPerson = (id: string) => postJSON('/api/person/track', { id })
