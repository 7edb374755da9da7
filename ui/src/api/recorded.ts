// The answer type of each route the screens read, by its route pattern. The
// UI's tests assign every recorded answer of these routes (the server's own
// answers, recorded under internal/web/testdata/golden) to its type, so an
// answer key the server renames, drops or retypes fails the type check here.
import type {
  CaseAnswer,
  CasesAnswer,
  CaseSummary,
  ChatFind,
  ChatInfo,
  ChatMessages,
  ChatMoved,
  ChatRow,
  FailureTypesAnswer,
  HealthAnswer,
  HomeAnswer,
  ImportsAnswer,
  LinkInfo,
  MediaAnswer,
  MessageDetails,
  PeopleRow,
  PersonAnswer,
  PostsAnswer,
  RepeatCases,
  RepeatsPage,
  ReviewAnswer,
  ScanFrame,
  ScanNext,
  ScanStatus,
  SearchAnswer,
  SearchPageAnswer,
  SettingsAnswer,
  Status,
  StorageAnswer,
  SuggestAnswer,
  ThreadAnswer,
  UnitAnswer,
  UnitsAnswer,
  UnreadAnswer,
} from './types'

export interface Answers {
  'GET /api/status': Status
  'GET /api/home': HomeAnswer
  'GET /api/chats': ChatRow[]
  'GET /api/chat': ChatInfo | ChatMoved
  'GET /api/chat/messages': ChatMessages
  'GET /api/chat/find': ChatFind
  'GET /api/message': MessageDetails
  'GET /api/thread': ThreadAnswer
  'GET /api/people': PeopleRow[]
  'GET /api/person': PersonAnswer
  'GET /api/search': SearchAnswer | SearchPageAnswer
  'GET /api/suggest': SuggestAnswer
  'GET /api/link': LinkInfo
  'POST /api/link': LinkInfo
  'GET /api/media': MediaAnswer
  'GET /api/review': ReviewAnswer
  'GET /api/units': UnitsAnswer
  'GET /api/unit': UnitAnswer
  'GET /api/scan/status': ScanStatus
  'GET /api/scan/next': ScanNext
  'POST /api/scan/frame': ScanFrame
  'GET /api/cases': CasesAnswer
  'GET /api/cases/summary': CaseSummary
  'GET /api/case': CaseAnswer
  'GET /api/cases/unread': UnreadAnswer
  'GET /api/cases/repeats': RepeatsPage
  'GET /api/cases/repeat': RepeatCases
  'GET /api/failure-types': FailureTypesAnswer
  'GET /api/posts': PostsAnswer
  'GET /api/settings': SettingsAnswer
  'POST /api/settings': SettingsAnswer
  'GET /api/storage': StorageAnswer
  'GET /api/imports': ImportsAnswer
  'GET /api/health': HealthAnswer
}

/** The type of a successful answer of a route; unknown for a route the screens don't read. */
export type AnswerOf<R extends string> = R extends keyof Answers ? Answers[R] : unknown
