import { Fragment } from 'react';
import type { Rich } from './words.ts';

/** A line of the player's words with its bold parts in bold. */
export function RichText({ parts }: { parts: Rich }) {
  return (
    <>
      {parts.map((part, i) => (
        <Fragment key={i}>{typeof part === 'string' ? part : <b>{part.bold}</b>}</Fragment>
      ))}
    </>
  );
}
