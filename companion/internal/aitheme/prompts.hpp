// Every fixed prompt and system text the AI theme generators send, in one
// place, so they can be read and compared side by side. Texts that take
// values are fmt formats; the callers fill them.
#pragma once

#include <string_view>

namespace glowdeck::aitheme::prompts {

// ---- Concept artwork ----------------------------------------------------------

// A still artwork: kStillArtwork + environment + kArtworkSubject + subject.
extern const std::string_view kStillArtwork;
extern const std::string_view kArtworkSubject;
// A background for a sprite: kBackgroundArtwork + environment.
extern const std::string_view kBackgroundArtwork;
// A four-frame sprite sheet: one of the two openings, kSpriteSheetMiddle,
// the key colour, kSpriteSheetClosing, environment, kArtworkSubject,
// subject, kSpriteMotion, motion.
extern const std::string_view kSpriteFromPreviousSheet;
extern const std::string_view kSpriteFromBackground;
extern const std::string_view kSpriteSheetMiddle;
extern const std::string_view kSpriteSheetClosing;
extern const std::string_view kSpriteMotion;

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

// ---- Blueprint planning -----------------------------------------------------

extern const std::string_view kDesignerSystem;
// For target "scene_motion": one region of the existing picture for a
// procedural loop.
extern const std::string_view kSceneMotionSystem;
// Pieces of the planning user text.
extern const std::string_view kPlanRefine;
extern const std::string_view kPlanPreviousBlueprint;
extern const std::string_view kPlanNewConcept;
extern const std::string_view kPlanAnimationOnly;
extern const std::string_view kPlanRequest;
extern const std::string_view kPlanRecentConversation;
// The repair round: the check's error, a line break, kPlanRepairBlueprint and
// the reply.
extern const std::string_view kPlanRepair;
extern const std::string_view kPlanRepairBlueprint;

// ---- Companions ----------------------------------------------------------------

extern const std::string_view kCompanionSystem;
extern const std::string_view kCompanionCustomerRequest;
// "Design usage: " + usage + kCompanionDesignUsageEnd.
extern const std::string_view kCompanionDesignUsage;
extern const std::string_view kCompanionDesignUsageEnd;
// Takes true or false.
extern const std::string_view kCompanionShowsUsageFormat;
extern const std::string_view kCompanionCurrentStyle;
// Takes the background picture's height.
extern const std::string_view kCompanionBackgroundFormat;
extern const std::string_view kCompanionComposedScene;
extern const std::string_view kCompanionLegacySheet;
// Takes id, x, y, size and fps.
extern const std::string_view kCompanionExistingFormat;
// Background prompts: with companions, the opening, the format text, the
// fixed text, the plan as JSON, kCompanionEnvironment and the environment;
// without, the opening, the format text, kCompanionSceneMiddle, the art
// prompt, kCompanionEnvironment and the environment. Then always
// kCompanionNoLiveText and, full screen with usage, kCompanionCalmLowerHalf.
extern const std::string_view kCompanionBackgroundOpening;
extern const std::string_view kCompanionBackgroundFixed;
extern const std::string_view kCompanionSceneOpening;
extern const std::string_view kCompanionSceneMiddle;
extern const std::string_view kCompanionEnvironment;
extern const std::string_view kCompanionFormatFull;
extern const std::string_view kCompanionFormatTop;
extern const std::string_view kCompanionNoLiveText;
extern const std::string_view kCompanionCalmLowerHalf;
// Lead texts of a pose sheet: with an identity reference, or without (then
// followed by the environment prompt and ".").
extern const std::string_view kCompanionIdentityLead;
extern const std::string_view kCompanionSubjectOnlyLead;
// Takes the lead text, the cell size twice, the subject and the motion.
extern const std::string_view kCompanionSheetFormat;
extern const std::string_view kCompanionChangeRequest;
// The repair: kCompanionRepairOpening + issue + kCompanionRepairMiddle +
// sheet prompt + kCompanionRepairClosing.
extern const std::string_view kCompanionRepairOpening;
extern const std::string_view kCompanionRepairMiddle;
extern const std::string_view kCompanionRepairClosing;

// ---- Layout edits ------------------------------------------------------------

extern const std::string_view kLayoutSystem;
extern const std::string_view kLayoutCurrentElements;
extern const std::string_view kLayoutEarlier;
extern const std::string_view kLayoutCustomerRequest;
// Takes the element's index and one of the two preview roles.
extern const std::string_view kLayoutPreviewFormat;
extern const std::string_view kLayoutPreviewArtwork;
extern const std::string_view kLayoutPreviewCompanion;

// ---- Shared by the planners -------------------------------------------------

// Sent before each of the customer's reference pictures.
extern const std::string_view kCustomerAttachment;

}  // namespace glowdeck::aitheme::prompts
