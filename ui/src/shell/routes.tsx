import { Route, Routes } from 'react-router'
import { CasePage } from '../screens/case/CasePage'
import { ChatsPage } from '../screens/chats/ChatsPage'
import { ComplaintsPage } from '../screens/complaints/ComplaintsPage'
import { HelpPage } from '../screens/help/HelpPage'
import { HomePage } from '../screens/home/HomePage'
import { MatchPhotosPage } from '../screens/match-photos/MatchPhotosPage'
import { NotFoundPage } from '../screens/not-found/NotFoundPage'
import { PeoplePage } from '../screens/people/PeoplePage'
import { PersonPage } from '../screens/people/PersonPage'
import { PhotosPage } from '../screens/photos/PhotosPage'
import { PostsPage } from '../screens/posts/PostsPage'
import { SearchPage } from '../screens/search/SearchPage'
import { SettingsPage } from '../screens/settings/SettingsPage'
import { UnitPage } from '../screens/units/UnitPage'
import { UnitsPage } from '../screens/units/UnitsPage'

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<HomePage />} />
      <Route path="/chats" element={<ChatsPage />} />
      <Route path="/chats/:id" element={<ChatsPage />} />
      <Route path="/search" element={<SearchPage />} />
      <Route path="/people" element={<PeoplePage />} />
      <Route path="/people/:id" element={<PersonPage />} />
      <Route path="/photos" element={<PhotosPage />} />
      <Route path="/complaints" element={<ComplaintsPage />} />
      <Route path="/complaints/case/:key" element={<CasePage />} />
      <Route path="/help" element={<HelpPage />} />
      <Route path="/tests" element={<PostsPage role="tests" />} />
      <Route path="/other" element={<PostsPage role="other" />} />
      <Route path="/units" element={<UnitsPage />} />
      <Route path="/units/:value" element={<UnitPage />} />
      <Route path="/check" element={<MatchPhotosPage />} />
      <Route path="/settings" element={<SettingsPage />} />
      <Route path="*" element={<NotFoundPage />} />
    </Routes>
  )
}
