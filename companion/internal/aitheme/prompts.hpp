// Every fixed prompt and system text the AI theme generators send, in one
// place, so they can be read and compared side by side. Texts that take
// values are fmt formats; the callers fill them.
#pragma once

#include <string_view>

namespace glowdeck::aitheme::prompts {

// ---- Scene loops ------------------------------------------------------------

// The system text of a region proposal.
extern const std::string_view kSceneRegionSystem;
// The "reason" property's description in the region schema.
extern const std::string_view kSceneRegionReasonDescription;
// User content items of a region proposal (followed by the prompt and the
// suggested action).
extern const std::string_view kSceneCustomerRequest;
extern const std::string_view kSceneSuggestedAction;
// Why a proposal was turned down by our own checks.
extern const std::string_view kSceneRegionOutOfBounds;
extern const std::string_view kSceneRegionTooNarrow;
// The feedback after a rejected proposal: x, y, width, height, motion,
// assessment.
extern const std::string_view kSceneRegionFeedbackFormat;
// The two poses of a scene loop.
extern const std::string_view kScenePoseBegin;
extern const std::string_view kScenePosePeak;
// The frame edit prompt: the fixed part, then a format taking the pose
// number, the pose text, the user's prompt and the motion.
extern const std::string_view kSceneFramePrompt;
extern const std::string_view kSceneFramePoseFormat;

// ---- Automatic concepts -----------------------------------------------------

extern const std::string_view kAutoDirectionSystem;
extern const std::string_view kAutoCustomerRequest;
extern const std::string_view kAutoDesignContext;
extern const std::string_view kAutoComposedArtwork;
extern const std::string_view kAutoAnimationReference;
// The still artwork prompt: the fixed text (ending "Setting: "), then the
// environment prompt, kAutoStillSubject, the art prompt, kAutoStillResting
// and the animation prompt.
extern const std::string_view kAutoStillPrompt;
extern const std::string_view kAutoStillSubject;
extern const std::string_view kAutoStillResting;

// ---- Shared by the planners -------------------------------------------------

// Sent before each of the customer's reference pictures.
extern const std::string_view kCustomerAttachment;

}  // namespace glowdeck::aitheme::prompts
