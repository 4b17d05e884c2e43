// The route table as the core and each subsystem of the API fill it, and the
// HTTP layer's names as the API's routes write them: every handler reads a
// httpserver::Request and writes a httpserver::Response.
#pragma once

#include <string_view>

#include "httpserver/router.hpp"

namespace glowdeck::companionapi {

using httpserver::Admission;
using httpserver::Admit;
using httpserver::BodyFor;
using httpserver::Handler;
using httpserver::Request;
using httpserver::Response;

class Server;

// One table per router, filled by Server::BuildRoutes: the core's lines,
// then each subsystem's (Subsystem::AddRoutes) in table order.
class RouteTable {
 public:
  RouteTable(Server& server, httpserver::Router& router) : server_(server), router_(router) {}

  // Registers path. A route that reads a body names its methods and limit
  // in admit (BodyFor, JSONBody in reply.hpp, or an Admit of its own);
  // without one, no body is read. A POST route that is a setup step gets
  // its recorder from the step table by its path (setup_step.cpp).
  void Add(std::string_view path, Handler handler, Admit admit = nullptr);

  // A member function of obj as a handler; obj outlives the table's router.
  template <class T>
  static Handler Bind(T* obj, void (T::*method)(Request&, Response&)) {
    return [obj, method](Request& req, Response& res) { (obj->*method)(req, res); };
  }

 private:
  Server& server_;
  httpserver::Router& router_;
};

// A subsystem of the API (devices, providers, themes, firmware, diagnostics,
// the AI theme builder): built by its own sub-room, held by the core
// through this interface (subsystems.hpp), owning its state and adding its
// routes in one place.
class Subsystem {
 public:
  virtual ~Subsystem() = default;
  // Adds the subsystem's lines to the table, in table order.
  virtual void AddRoutes(RouteTable& table) = 0;
};

}  // namespace glowdeck::companionapi
