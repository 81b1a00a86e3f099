#pragma once

namespace orvelle {

class PromptFrame;

// Each dialog is a child of the prompt-choice window and goes with it, saving
// nothing. UI thread.

void add_prompt(PromptFrame* prompt_frame);

// Removes exactly the chosen entry, not another of the same text.
void delete_prompt(PromptFrame* prompt_frame);

}  // namespace orvelle
