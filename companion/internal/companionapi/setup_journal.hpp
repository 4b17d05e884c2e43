// The setup log and the timeline as the sub-rooms record into them. The
// Server implements it over its SetupEventLog and timeline store.
#pragma once

#include <string_view>

#include "base/clock.hpp"
#include "companionapi/records.hpp"
#include "timeline/timeline.hpp"

namespace glowdeck::companionapi {

class SetupEventLog;

class SetupJournal {
 public:
  virtual ~SetupJournal() = default;

  // The server clock the events are stamped with.
  virtual Time CurrentTime() const = 0;
  virtual SetupEventLog& setupEvents() = 0;
  virtual timeline::Store& timelineStore() = 0;
  virtual void RecordSetupEvent(SetupEvent event) = 0;
  // Into the log and, unless the step rules say no, the timeline under
  // component.
  virtual void RecordSetupEventAs(std::string_view component, SetupEvent event) = 0;
  // Stamps the setup session id and records into the timeline.
  virtual void RecordTimeline(timeline::Event event) = 0;
};

}  // namespace glowdeck::companionapi
