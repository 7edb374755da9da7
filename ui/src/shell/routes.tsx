import { Route, Routes } from 'react-router'
import { CasePage } from '../screens/CasePage'
import { ChatsPage } from '../screens/ChatsPage'
import { ComplaintsPage } from '../screens/ComplaintsPage'
import { HelpPage } from '../screens/HelpPage'
import { HomePage } from '../screens/HomePage'
import { MatchPhotosPage } from '../screens/MatchPhotosPage'
import { NotFoundPage } from '../screens/NotFoundPage'
import { PeoplePage } from '../screens/PeoplePage'
import { PersonPage } from '../screens/PersonPage'
import { PhotosPage } from '../screens/PhotosPage'
import { PostsPage } from '../screens/PostsPage'
import { SearchPage } from '../screens/SearchPage'
import { SettingsPage } from '../screens/SettingsPage'
import { UnitPage } from '../screens/UnitPage'
import { UnitsPage } from '../screens/UnitsPage'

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
