#include "aitheme/prompts.hpp"

namespace glowdeck::aitheme::prompts {

const std::string_view kSceneRegionSystem =
    "You bring one small part of a finished 240x128 pixel-art scene to life. Find a feasible, meaningful way to "
    "animate the customer's actual scene. The suggested action is adjustable, not mandatory: when it is too large "
    "or unsafe, choose a simpler natural action on the same subject. Favour real spatial movement and, where they "
    "are close together, several coordinated details rather than brightness changes. Choose one tightly fitting "
    "region of 8 to 64 pixels in each dimension, measured in actual image pixels, with a stationary border of 3 "
    "pixels inside it; its longer edge must be at most 3 times its shorter edge, and it needs enough stationary "
    "surroundings to reach that without clipping the moving detail. An image model will edit two poses from the "
    "same full-scene original, played forward and then backward, so choose a reversible action (a blink, a nod, an "
    "ear flick) whose poses are visibly different (a head turn, a hand gesture, a change of posture). Only the "
    "selected bounds can change and the surrounding pixels are restored exactly, so the bounds must enclose the "
    "whole motion, including ears or other extremities, with room for every pose. No code-based shifting, "
    "scrolling, brightness effects or elastic deformation. The camera, the background and every contact point stay "
    "fixed. Never make an animal's face glow instead of moving it. Prefer actual floating motion when the request "
    "and the scene allow it. Describe the action and the protected surroundings precisely. Never clip the moving "
    "object to make it fit, never choose a random central rectangle, and never translate a whole patch of "
    "landscape. When you receive feedback, reconsider the action rather than repeating the rejected proposal. Set "
    "feasible to false only when no meaningful safe alternative is visible.";

const std::string_view kSceneRegionReasonDescription =
    "Briefly explain what will move, including any simpler alternative chosen, in customer-friendly language. "
    "Explain any rejection. No credentials or technical jargon.";

const std::string_view kSceneCustomerRequest = "Customer request: ";
const std::string_view kSceneSuggestedAction = "Suggested action: ";

const std::string_view kSceneRegionOutOfBounds =
    "The selected region is outside the supported image bounds or has no motion description.";
const std::string_view kSceneRegionTooNarrow =
    "The selected region is too narrow for proportional animation frames; the longer edge must be at most three "
    "times the shorter edge.";

const std::string_view kSceneRegionFeedbackFormat =
    "Previous proposal: x={} y={} width={} height={}; motion={}; assessment={}. It was rejected. Choose a "
    "meaningful alternative fully inside the image, with dimensions 8..64, an aspect ratio no more extreme than 3:1 "
    "or 1:3, a stationary 3-pixel border, and a nonempty action.";

const std::string_view kScenePoseBegin = "Begin the action: a small but legible change away from the resting pose.";
const std::string_view kScenePosePeak =
    "The peak of the SAME action: a clearly different expressive pose, not a new action.";

const std::string_view kSceneFramePrompt =
    "Edit this one complete scene into a single animation pose. Do not make a sheet, collage, close-up or grid. "
    "Return the entire scene at exactly the original framing. The supplied image is the original resting reference "
    "for every pose. Keep the subject's scale, position, identity, anatomy, palette and linework, and keep the "
    "background. Change only the smallest details the action needs; do not redraw the whole subject. Do not "
    "centre, shrink, enlarge or recompose it. Edit only inside the transparent mask; everything outside it is "
    "protected context. Draw physical motion, not a pasted copy, a camera move, a lighting pulse or a sliding "
    "patch. ";
const std::string_view kSceneFramePoseFormat =
    "This is pose {}: the loop plays original, intermediate, peak, SAME intermediate, original. {} Customer "
    "request: {}. The same reversible action for both poses: {}.";

}  // namespace glowdeck::aitheme::prompts
