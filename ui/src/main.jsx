import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { BrowserRouter, Route, Routes } from 'react-router'
import './app.css'

// Until the screens are built, every address shows the same plain page.
function Waiting() {
  return (
    <main className="waiting">
      <h1>Pellistan</h1>
      <p>Your archive is safe on this computer. Its pages are still being built.</p>
    </main>
  )
}

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <BrowserRouter>
      <Routes>
        <Route path="*" element={<Waiting />} />
      </Routes>
    </BrowserRouter>
  </StrictMode>,
)
