#pragma once
// The browsing pages: the home page, the chat list and a chat with its actions, the people and a person, a chat's
// messages and one message with its thread.
// Each reads the request, asks a service or a module, and writes the answer;
// the route table (routes.cc) lists them.

#include "internal/web/http/http.h"
#include "internal/web/server.h"

namespace pel::web {

// home.cc
void apiHome(Server::Impl& srv, Response& w, const Request& r);
// chats.cc
void apiChats(Server::Impl& srv, Response& w, const Request& r);
void apiChatDetail(Server::Impl& srv, Response& w, const Request& r);
// chat_actions.cc
void apiChatKeep(Server::Impl& srv, Response& w, const Request& r);
void apiChatRole(Server::Impl& srv, Response& w, const Request& r);
void apiChatPin(Server::Impl& srv, Response& w, const Request& r);
void apiChatHistory(Server::Impl& srv, Response& w, const Request& r);
// people.cc
void apiPeople(Server::Impl& srv, Response& w, const Request& r);
void apiPersonDetail(Server::Impl& srv, Response& w, const Request& r);
void apiPersonTrack(Server::Impl& srv, Response& w, const Request& r);
// messages.cc
void apiMessages(Server::Impl& srv, Response& w, const Request& r);
void apiFind(Server::Impl& srv, Response& w, const Request& r);
// message_details.cc
void apiMessage(Server::Impl& srv, Response& w, const Request& r);
void apiThread(Server::Impl& srv, Response& w, const Request& r);

}  // namespace pel::web
