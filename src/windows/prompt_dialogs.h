#pragma once

namespace orvelle {

class PromptFrame;

// The two editing dialogs of a prompt-choice window. `prompt_frame` carries
// the window's option buttons, its own copy of the prompt list and its
// selection. Each dialog is a child of that window and goes when it goes,
// saving nothing. UI thread.

// Opens the add dialog; its confirm appends the new prompt to the list, saves
// the file and adds an option at the end.
void add_prompt(PromptFrame* prompt_frame);

// Opens the delete confirmation for the chosen entry (nothing when none is
// chosen or its text is empty); its confirm removes exactly that entry from
// the list and the window, and saves the file.
void delete_prompt(PromptFrame* prompt_frame);

}  // namespace orvelle
