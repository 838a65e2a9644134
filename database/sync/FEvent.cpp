/*
 * Gives data and cancel events their location, their log text and the way they fire. Firing is a
 * double dispatch: the event passes itself to the registration it holds, and that registration
 * picks the matching block and submits it to the queue, so an event carries no callback of its
 * own.
 */
#include "database/sync/FEvent.h"

#include "database/sync/FChange.h"
#include "database/sync/FEventRegistration.h"
#include "platform/text/Format.h"

namespace vod {

FEvent::~FEvent() = default;

FDataEvent::FDataEvent(int eventType, FEventRegistrationPtr eventRegistration, FEventSnapshot snapshot,
                       std::optional<std::string> prevName)
    : eventType_(eventType), eventRegistration_(std::move(eventRegistration)), snapshot_(std::move(snapshot)),
      prevName_(std::move(prevName)) {}

FPath FDataEvent::path() const {
  if (eventType_ == FChange::ValueChange) return snapshot_.path();
  // A child event's snapshot sits at the child, so /rooms/a yields /rooms, the observed location.
  // A snapshot without a parent yields its own path.
  return snapshot_.path().parent().value_or(snapshot_.path());
}

void FDataEvent::fireEventOnQueue(const std::shared_ptr<DispatchQueue>& queue) const {
  eventRegistration_->fireEvent(*this, queue);
}

std::string FDataEvent::description() const {
  return format("event %d, data: %@", eventType_, snapshot_.value());
}

FCancelEvent::FCancelEvent(FEventRegistrationPtr eventRegistration, Error error, FPath path)
    : eventRegistration_(std::move(eventRegistration)), error_(std::move(error)), path_(std::move(path)) {}

void FCancelEvent::fireEventOnQueue(const std::shared_ptr<DispatchQueue>& queue) const {
  eventRegistration_->fireEvent(*this, queue);
}

std::string FCancelEvent::description() const {
  return format("%@: cancel", path_);
}

} // namespace vod
